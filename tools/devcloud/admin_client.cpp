/*
 * Turns a command line into HTTP requests against a loopback server and prints what comes back.
 * adminMain separates positional arguments from --field options, then tries the name as a raw get
 * or post, as one of the two wait commands, and last as a row of the commands() table. Options and
 * the positional arguments of table commands pass through typed() into one fields object, which
 * becomes a JSON body for POST and a query string otherwise. Requests go out through
 * loopbackRequest, which waitFor calls repeatedly. The exit status is 0 for success, 1 for a
 * failed request, a rejected value or a timeout, and 2 for wrong usage.
 */
#include "devcloud/admin_client.h"

#include <curl/curl.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <thread>

#include "devcloud/request.h"

namespace qm::devcloud {
namespace {

struct CurlFree {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

// The libcurl write callback; out is the string given as CURLOPT_WRITEDATA. It appends because one
// body can arrive in several pieces, and it must return the full byte count, as libcurl aborts the
// transfer on any other number.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

bool isLoopbackUrl(std::string_view url) {
  for (std::string_view prefix : {"http://127.0.0.1:", "http://[::1]:", "http://localhost:"}) {
    if (url.starts_with(prefix)) return true;
  }
  return false;
}

// A command: its method and path ("{}" takes the first positional
// argument), and the JSON fields the other positional arguments fill.
struct Command {
  std::string_view name;
  std::string_view method;
  std::string_view path;
  // The size of this list is the exact number of positional arguments the command takes. When the
  // path has a "{}", the first name only counts towards that number and is not sent as a field.
  std::vector<std::string_view> positional;
};

// Built once, on the first call. The views point at string literals, so they stay valid for the
// whole run. Rows with an empty list can still send fields, given as --field options.
const std::vector<Command>& commands() {
  static const std::vector<Command> kCommands = {
      {"shops", "GET", "/shops", {}},
      {"add-shop", "POST", "/shops", {"domain", "name"}},
      {"set-stats", "POST", "/stats", {"shop", "workflowCount", "printedToday"}},
      {"workers", "GET", "/workers", {}},
      {"worker", "GET", "/workers/{}", {"id"}},
      {"add-worker", "POST", "/workers", {"shop"}},
      {"remove-worker", "DELETE", "/workers/{}", {"id"}},
      {"pairing-keys", "GET", "/pairing-keys", {}},
      {"add-pairing-key", "POST", "/pairing-keys", {"shop", "pairingKey"}},
      {"connections", "GET", "/connections", {}},
      {"messages", "GET", "/messages", {}},
      {"push", "POST", "/push", {"text"}},
      {"drop", "POST", "/drop", {}},
      {"stall", "POST", "/stall", {}},
      {"oversize", "POST", "/oversize", {"bytes"}},
      {"malformed", "POST", "/malformed", {"kind"}},
      {"send-job", "POST", "/jobs", {"workerId"}},
      {"jobs", "GET", "/jobs", {}},
      {"job", "GET", "/jobs/{}", {"id"}},
      {"switches", "GET", "/switches", {}},
      {"set-switches", "POST", "/switches", {}},
      {"echo", "GET", "/echo", {}},
      {"set-echo", "POST", "/echo", {"mode"}},
      {"device-codes", "GET", "/device-codes", {}},
      {"claim", "POST", "/device/claim", {"deviceCode", "shop"}},
      {"expire", "POST", "/device/expire", {"deviceCode"}},
      {"set-code-lifetime", "POST", "/device/settings", {"expiresInSeconds"}},
      {"auto-claim", "POST", "/device/auto-claim", {"shop"}},
      {"fail-device", "POST", "/device/fail", {"endpoint", "status"}},
      {"release", "GET", "/release", {}},
      {"set-release", "POST", "/release", {}},
  };
  return kCommands;
}

// Names here are in the camelCase form that typed() looks up. A field listed neither here nor in
// flagFields() is sent as a JSON string, so a new numeric field must be added to this set.
const std::set<std::string, std::less<>>& integerFields() {
  static const std::set<std::string, std::less<>> kFields = {
      "workerId", "connectionId", "bytes",    "workflowCount",  "printedToday",   "status",
      "stallMs",  "count",        "since",    "expiresInSeconds", "manifestStatus", "downloadStatus",
      "at",       "holdMs"};
  return kFields;
}

const std::set<std::string, std::less<>>& flagFields() {
  static const std::set<std::string, std::less<>> kFields = {"silent", "rejectNextResume", "clear", "reset"};
  return kFields;
}

// "--save-path" → "savePath".
std::string camelCase(std::string_view option) {
  std::string out;
  bool upper = false;
  for (char c : option) {
    if (c == '-') {
      upper = true;
      continue;
    }
    out.push_back(upper ? static_cast<char>(c - 'a' + 'A') : c);
    upper = false;
  }
  return out;
}

// Picks the JSON type by field name, so that "workerId" with "12" becomes the number 12 while
// "name" with "12" stays a string. Errors are worded for the command line, since adminMain prints
// them as they are.
Result<boost::json::value> typed(const std::string& field, const std::string& text) {
  if (integerFields().contains(field)) {
    boost::system::error_code ec;
    auto value = boost::json::parse(text, ec);
    // Parsing alone is not enough: "1.5" and "true" are valid JSON but not int64, and a number
    // above the int64 range parses as uint64, so these are refused too.
    if (ec || !value.is_int64()) return fail(fmt::format("{} must be an integer, not \"{}\"", field, text));
    return value;
  }
  if (flagFields().contains(field)) {
    if (text != "true" && text != "false") return fail(fmt::format("{} must be true or false", field));
    return boost::json::value(text == "true");
  }
  return boost::json::value(text);
}

// Percent-encodes everything but letters, digits and "-_.~", so "a b/c" becomes "a%20b%2Fc". It
// also serves path segments, where escaping "/" keeps an argument within its one segment.
std::string queryEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    // The cast matters where char is signed: isalnum is undefined for negative values, which bytes
    // above 0x7F would be.
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(c);
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

// Fields as query parameters after path.
std::string withQuery(std::string path, const boost::json::object& fields) {
  for (const auto& [key, value] : fields) {
    // Strings are taken raw because serialize would wrap them in quotes; numbers and booleans
    // serialize to plain text such as 5 or true.
    const std::string text = value.is_string() ? std::string(value.as_string()) : boost::json::serialize(value);
    // The path is searched again for each field, so the first one adds "?" and later ones "&":
    // "/messages" with since 5 and count 2 becomes "/messages?since=5&count=2".
    path += fmt::format("{}{}={}", path.find('?') == std::string::npos ? "?" : "&", std::string(key),
                        queryEscape(text));
  }
  return path;
}

int usage() {
  std::fputs(
      "usage: quillmark-devcloud admin --url http://127.0.0.1:PORT COMMAND [ARG...] [--field value...]\n"
      "       (commands and fields: tools/devcloud/README.md)\n",
      stderr);
  return 2;
}

// The body is printed whatever the HTTP status, so a 404 still shows the server's answer on stdout
// while the exit status is 1. Only a request that got no reply goes to stderr.
int print(const Result<AdminReply>& reply) {
  if (!reply) {
    std::fprintf(stderr, "quillmark-devcloud: %s\n", reply.error().message.c_str());
    return 1;
  }
  std::fprintf(stdout, "%s\n", reply->body.c_str());
  return reply->status >= 200 && reply->status < 300 ? 0 : 1;
}

// Polls path until ready() accepts the answer or the time runs out.
template <typename Ready>
int waitFor(const std::string& url, const std::string& path, double seconds, Ready ready) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    auto reply = loopbackRequest(url, "GET", path);
    if (!reply) return print(reply);
    boost::system::error_code ec;
    auto value = boost::json::parse(reply->body, ec);
    if (!ec && reply->status == 200) {
      if (auto found = ready(value)) {
        std::fprintf(stdout, "%s\n", boost::json::serialize(*found).c_str());
        return 0;
      }
    }
    // Checked after the request, so even a timeout of 0 polls once. A slow request can carry the
    // wait past the deadline, as it is not cut short here.
    if (std::chrono::steady_clock::now() >= deadline) {
      std::fprintf(stderr, "quillmark-devcloud: timed out waiting on %s\n", path.c_str());
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace

// An error result means the URL was refused or the transfer failed. An HTTP error status is an
// ordinary reply, and callers must look at status themselves.
Result<AdminReply> loopbackRequest(const std::string& baseUrl, const std::string& method, const std::string& path,
                                const std::string& body) {
  if (!isLoopbackUrl(baseUrl)) return fail(fmt::format("refusing a non-loopback admin URL {}", baseUrl));
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return fail("curl_easy_init failed");
  const std::string url = baseUrl + path;
  AdminReply reply;
  // libcurl keeps only the pointer to this list, so it has to live until curl_easy_perform
  // returns.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, "Content-Type: application/json"), &curl_slist_free_all);
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_PROXY, "");
  // Stops libcurl from using signals for its timeouts, which would be a hazard in a process with
  // several threads.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, 60000L);
  curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  // Setting POSTFIELDS would attach a body to a GET. For the other methods CURLOPT_CUSTOMREQUEST
  // replaces just the verb, so a DELETE goes out with an empty body.
  if (method != "GET") {
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.c_str());
    // The explicit size sends the whole body even if it holds a zero byte. libcurl does not copy
    // the data, so body must outlast the transfer.
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply.body);
  const CURLcode code = curl_easy_perform(curl.get());
  if (code != CURLE_OK) return fail(fmt::format("{} {}: {}", method, url, curl_easy_strerror(code)));
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

int adminMain(const std::vector<std::string>& args) {
  if (args.size() < 3 || args[0] != "--url") return usage();
  const std::string& url = args[1];
  const std::string& name = args[2];
  std::vector<std::string> positional;
  boost::json::object fields;
  std::optional<double> timeout;
  for (std::size_t i = 3; i < args.size(); ++i) {
    // Only a double hyphen marks an option, so a negative number such as -5 is still positional.
    if (!args[i].starts_with("--")) {
      positional.push_back(args[i]);
      continue;
    }
    // Every option consumes the next argument, flags included: "--clear true", not "--clear"
    // alone.
    if (i + 1 == args.size()) return usage();
    const std::string field = camelCase(std::string_view(args[i]).substr(2));
    const std::string& value = args[++i];
    // Kept out of fields so that it never reaches the server; the two wait commands use it, with
    // 30 seconds as the default.
    if (field == "timeout") {
      timeout = std::strtod(value.c_str(), nullptr);
      continue;
    }
    auto parsed = typed(field, value);
    if (!parsed) return print(std::unexpected(parsed.error()));
    fields[field] = std::move(*parsed);
  }

  if (name == "get" && positional.size() == 1) return print(loopbackRequest(url, "GET", positional[0]));
  if (name == "post" && positional.size() == 2) {
    return print(loopbackRequest(url, "POST", positional[0], positional[1]));
  }
  // The options act as a filter in the query string. The wait ends once "messages" is a non-empty
  // array, and its first element is printed.
  if (name == "wait-message" && positional.empty()) {
    return waitFor(url, withQuery("/messages", fields), timeout.value_or(30), [](const boost::json::value& value) {
      const auto* list = value.is_object() ? value.as_object().if_contains("messages") : nullptr;
      return list && list->is_array() && !list->as_array().empty() ? std::optional(list->as_array().front())
                                                                   : std::nullopt;
    });
  }
  if (name == "wait-job" && positional.size() == 1) {
    return waitFor(url, "/jobs/" + queryEscape(positional[0]), timeout.value_or(30),
                   [](const boost::json::value& value) {
                     // A job without "result", or with a null one, is still pending. Once it is
                     // set, the whole job object is printed rather than the result alone.
                     const auto* result = value.is_object() ? value.as_object().if_contains("result") : nullptr;
                     return result && !result->is_null() ? std::optional<boost::json::value>(value) : std::nullopt;
                   });
  }

  for (const Command& command : commands()) {
    if (command.name != name) continue;
    if (positional.size() != command.positional.size()) return usage();
    std::string path(command.path);
    for (std::size_t i = 0; i < positional.size(); ++i) {
      // "worker 7" turns "/workers/{}" into "/workers/7". Only the first argument can fill the
      // slot; the rest become fields.
      if (auto slot = path.find("{}"); slot != std::string::npos && i == 0) {
        path.replace(slot, 2, queryEscape(positional[0]));
        continue;
      }
      const std::string field(command.positional[i]);
      auto parsed = typed(field, positional[i]);
      if (!parsed) return print(std::unexpected(parsed.error()));
      // Runs after the options were read, so a positional argument replaces an option of the same
      // name.
      fields[field] = std::move(*parsed);
    }
    if (command.method != "POST") {
      return print(loopbackRequest(url, std::string(command.method), withQuery(path, fields)));
    }
    return print(loopbackRequest(url, "POST", path, boost::json::serialize(fields)));
  }
  return usage();
}

}  // namespace qm::devcloud
