#include "worker/cloud_url.h"

#include <map>
#include <optional>
#include <vector>

#include "base/hex.h"
#include "base/quote.h"

namespace qm::worker {
namespace {

std::optional<std::string> queryUnescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out.push_back(' ');
    } else if (text[i] == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = hex::digitValue(text[i + 1]), lo = hex::digitValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Pairs that cannot be unescaped are dropped, as a lenient reader does.
std::map<std::string, std::vector<std::string>> parseQuery(const std::string& query) {
  std::map<std::string, std::vector<std::string>> values;
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    std::string pair = query.substr(start, end - start);
    start = end + 1;
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto key = queryUnescape(pair.substr(0, eq));
    auto value = queryUnescape(eq == std::string::npos ? std::string() : pair.substr(eq + 1));
    if (key && value) values[*key].push_back(*value);
  }
  return values;
}

}  // namespace

std::string queryEscape(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

Result<std::string> buildURL(const std::string& base, const std::string& shopDomain) {
  for (char c : base) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return fail("parse " + quote::quote(base) + ": net/url: invalid control character in URL");
    }
  }
  std::string rest = base;
  std::string fragment;
  if (auto hash = rest.find('#'); hash != std::string::npos) {
    fragment = rest.substr(hash);
    rest.resize(hash);
  }
  std::string query;
  if (auto q = rest.find('?'); q != std::string::npos) {
    query = rest.substr(q + 1);
    rest.resize(q);
  }
  auto values = parseQuery(query);
  values["shop"] = {shopDomain};

  std::string encoded;
  for (const auto& [key, list] : values) {
    for (const auto& value : list) {
      if (!encoded.empty()) encoded.push_back('&');
      encoded += queryEscape(key) + "=" + queryEscape(value);
    }
  }
  return rest + "?" + encoded + fragment;
}

}  // namespace qm::worker
