#include "devcloud/request.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <ctime>

namespace qm::devcloud {
namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out.push_back(' ');
    } else if (text[i] == '%' && i + 2 < text.size() && hexDigit(text[i + 1]) >= 0 && hexDigit(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexDigit(text[i + 1]) * 16 + hexDigit(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace

HttpAnswer jsonAnswer(const boost::json::value& value, unsigned status) {
  HttpAnswer answer;
  answer.status = status;
  answer.body = boost::json::serialize(value);
  return answer;
}

HttpAnswer errorAnswer(unsigned status, std::string_view message) {
  return jsonAnswer(boost::json::object{{"error", message}}, status);
}

HttpAnswer textAnswer(unsigned status, std::string body, std::string contentType) {
  HttpAnswer answer;
  answer.status = status;
  answer.body = std::move(body);
  answer.contentType = std::move(contentType);
  return answer;
}

Target parseTarget(std::string_view target) {
  Target out;
  const auto mark = target.find('?');
  out.path = std::string(target.substr(0, mark));
  if (mark == std::string_view::npos) return out;
  std::string_view query = target.substr(mark + 1);
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    if (!pair.empty()) {
      std::string name = unescape(pair.substr(0, eq));
      out.query[name] = eq == std::string_view::npos ? "" : unescape(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

Fields::Fields(std::string_view body) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return;
  boost::system::error_code ec;
  boost::json::value parsed = boost::json::parse(body, ec);
  if (ec) {
    setError("body is not JSON: " + ec.message());
  } else if (!parsed.is_object()) {
    setError("body is not a JSON object");
  } else {
    object_ = std::move(parsed.as_object());
  }
}

void Fields::setError(std::string message) {
  if (!error_) error_ = std::move(message);
}

const boost::json::value* Fields::find(std::string_view key, bool required) {
  const auto* value = object_.if_contains(key);
  if (value && !value->is_null()) return value;
  if (required) setError(fmt::format("missing \"{}\"", key));
  return nullptr;
}

std::string Fields::text(std::string_view key) {
  const auto* value = find(key, true);
  if (!value) return {};
  if (!value->is_string()) {
    setError(fmt::format("\"{}\" must be a string", key));
    return {};
  }
  return std::string(value->as_string());
}

std::optional<std::string> Fields::optionalText(std::string_view key) {
  if (!find(key, false)) return std::nullopt;
  return text(key);
}

std::int64_t Fields::integer(std::string_view key) {
  const auto* value = find(key, true);
  if (!value) return 0;
  if (value->is_int64()) return value->as_int64();
  setError(fmt::format("\"{}\" must be an integer", key));
  return 0;
}

std::optional<std::int64_t> Fields::optionalInteger(std::string_view key) {
  if (!find(key, false)) return std::nullopt;
  return integer(key);
}

std::optional<bool> Fields::optionalFlag(std::string_view key) {
  const auto* value = find(key, false);
  if (!value) return std::nullopt;
  if (value->is_bool()) return value->as_bool();
  setError(fmt::format("\"{}\" must be true or false", key));
  return std::nullopt;
}

std::string nowText() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                     utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
}

}  // namespace qm::devcloud
