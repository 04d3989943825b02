#include "base/json_reader.h"

#include <fmt/format.h>

#include <exception>
#include <limits>

#include "base/hex.h"
#include "base/quote.h"

namespace qm::json {
namespace {

// Go's own limit; Boost's default of 32 would refuse documents Go reads.
constexpr std::size_t kMaxDepth = 10000;

// Each byte that is not part of a valid sequence becomes U+FFFD.
std::string validUtf8(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const quote::Rune rune = quote::decodeRune(text.substr(i));
    if (rune.value == quote::kReplacement && rune.size == 1) {
      if (out.empty()) out.reserve(text.size() + 2);
      out.append(text.substr(start, i - start));
      quote::appendRune(out, quote::kReplacement);
      start = i + 1;
    }
    i += rune.size;
  }
  if (start == 0) return std::string(text);
  out.append(text.substr(start));
  return out;
}

std::string_view kindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::string: return "string";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
    case boost::json::kind::null: return "null";
    default: return "number";
  }
}

// Go names the literal when a number does not fit an integer field. Boost
// keeps no literal text, so a fractional number is shown in its shortest form.
std::string numberText(const boost::json::value& v) {
  if (v.is_uint64()) return fmt::format("number {}", v.get_uint64());
  if (v.is_double()) return fmt::format("number {}", v.get_double());
  return fmt::format("number {}", v.get_int64());
}

const boost::json::object& emptyObject() {
  static const boost::json::object empty;
  return empty;
}

}  // namespace

bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

namespace {

constexpr std::string_view kReplacementEscape = "\\ufffd";
constexpr std::size_t kEscapeSize = 6;  // \uXXXX

// The UTF-16 unit of a whole "\uXXXX" at text[at], if one is there.
std::optional<unsigned> escapedUnit(std::string_view text, std::size_t at) {
  if (text.size() - at < kEscapeSize || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
  unsigned unit = 0;
  for (std::size_t i = at + 2; i < at + kEscapeSize; ++i) {
    const int digit = hex::digitValue(text[i]);
    if (digit < 0) return std::nullopt;
    unit = unit * 16 + static_cast<unsigned>(digit);
  }
  return unit;
}

struct Rewritten {
  std::size_t used = 0;  // bytes passed on; the rest waits for more text
  std::size_t replaced = 0;
  bool stopped = false;  // the sink said stop
};

// Passes text on with every lone surrogate escape rewritten. Unless last, it
// stops before an escape that the bytes still to come could change. Only a
// backslash inside a string is valid JSON, so escapes pair up from the left
// whether or not the scan knows where strings begin.
template <class Sink>
Rewritten rewriteLoneSurrogates(std::string_view text, bool last, Sink&& sink) {
  Rewritten out;
  std::size_t from = 0;
  const auto pass = [&](std::size_t until) { return until == from || sink(text.substr(from, until - from)); };
  std::size_t at = 0;
  for (; (at = text.find('\\', at)) != std::string_view::npos;) {
    const std::size_t left = text.size() - at;
    if (left < 2 || (text[at + 1] == 'u' && left < kEscapeSize)) {
      if (!last) break;
      at = text.size();  // cut short by the end of the text: the parser refuses it
      break;
    }
    const auto unit = text[at + 1] == 'u' ? escapedUnit(text, at) : std::nullopt;
    if (!unit || *unit < 0xD800 || *unit > 0xDFFF) {
      at += unit ? kEscapeSize : 2;
      continue;
    }
    if (*unit <= 0xDBFF) {
      if (left < 2 * kEscapeSize && !last) break;
      const auto low = escapedUnit(text, at + kEscapeSize);
      if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
        at += 2 * kEscapeSize;
        continue;
      }
    }
    if (!pass(at) || !sink(kReplacementEscape)) {
      out.stopped = true;
      return out;
    }
    ++out.replaced;
    at += kEscapeSize;
    from = at;
  }
  out.used = at == std::string_view::npos ? text.size() : at;
  out.stopped = !pass(out.used);
  return out;
}

// whole: the text must be one value and nothing more; otherwise the first
// value counts and whatever follows is ignored. Each words its faults as the
// matching Go reader does.
Result<boost::json::value> parseValue(std::string_view text, bool whole) {
  const auto rewritten = withoutLoneSurrogates(text);
  if (rewritten) text = *rewritten;
  try {
    boost::json::parse_options options;
    options.max_depth = kMaxDepth;
    options.allow_invalid_utf8 = true;
    boost::json::stream_parser parser(boost::json::storage_ptr(), options);
    boost::system::error_code ec;
    const std::size_t used = parser.write_some(text.data(), text.size(), ec);
    if (whole && !ec && used < text.size()) {
      return fail(fmt::format("invalid character after top-level value at offset {}", used));
    }
    if (!ec && !parser.done()) parser.finish(ec);
    if (ec == boost::json::error::incomplete) return fail(whole ? "unexpected end of JSON input" : "unexpected EOF");
    if (ec) return fail(fmt::format("{} at offset {}", ec.message(), used));
    return parser.release();
  } catch (const std::exception& e) {
    return fail(fmt::format("parse JSON: {}", e.what()));
  }
}

}  // namespace

std::optional<std::string> withoutLoneSurrogates(std::string_view text) {
  if (text.find("\\u") == std::string_view::npos) return std::nullopt;
  std::string out;
  const auto done = rewriteLoneSurrogates(text, true, [&out](std::string_view part) {
    out.append(part);
    return true;
  });
  if (done.replaced == 0) return std::nullopt;
  return out;
}

bool LoneSurrogateFilter::write(std::string_view piece, const Sink& sink) {
  std::string joined;
  std::string_view text = piece;
  if (!held_.empty()) {
    joined = std::move(held_);
    joined.append(piece);
    text = joined;
  }
  const auto done = rewriteLoneSurrogates(text, false, sink);
  held_.assign(done.stopped ? std::string_view() : text.substr(done.used));
  return !done.stopped;
}

bool LoneSurrogateFilter::finish(const Sink& sink) {
  const std::string text = std::move(held_);
  held_.clear();
  return !rewriteLoneSurrogates(text, true, sink).stopped;
}

Result<boost::json::value> parse(std::string_view text) { return parseValue(text, true); }

Result<boost::json::value> parseFirst(std::string_view text) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return fail("EOF");
  return parseValue(text, false);
}

ObjectReader::ObjectReader(const boost::json::object& object, std::string_view goType, std::string path)
    : object_(&object), path_(std::move(path)) {
  const auto dot = goType.rfind('.');
  recordName_ = goType.substr(dot == std::string_view::npos ? 0 : dot + 1);
}

Status ObjectReader::each(std::string_view key, const Apply& apply) const {
  for (const auto& member : *object_) {
    if (member.value().is_null() || !equalFoldAscii(member.key(), key)) continue;
    if (auto status = apply(member.value()); !status) return status;
  }
  return {};
}

Error ObjectReader::typeError(const boost::json::value& v, std::string_view key, std::string_view type) const {
  return Error(fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type {}", kindName(v),
                           recordName_, childPath(key), type));
}

std::string ObjectReader::childPath(std::string_view key) const {
  return path_.empty() ? std::string(key) : fmt::format("{}.{}", path_, key);
}

Status ObjectReader::field(std::string_view key, std::string& out) {
  return each(key, [&](const boost::json::value& v) -> Status {
    if (!v.is_string()) return std::unexpected(typeError(v, key, "string"));
    out = validUtf8(v.get_string());
    return {};
  });
}

Status ObjectReader::field(std::string_view key, std::int64_t& out) {
  return each(key, [&](const boost::json::value& v) -> Status {
    if (v.is_int64()) {
      out = v.get_int64();
      return {};
    }
    if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      out = static_cast<std::int64_t>(v.get_uint64());
      return {};
    }
    if (v.is_number()) {
      return fail(fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type int64",
                              numberText(v), recordName_, childPath(key)));
    }
    return std::unexpected(typeError(v, key, "int64"));
  });
}

Status ObjectReader::field(std::string_view key, bool& out) {
  return each(key, [&](const boost::json::value& v) -> Status {
    if (!v.is_bool()) return std::unexpected(typeError(v, key, "bool"));
    out = v.get_bool();
    return {};
  });
}

Status ObjectReader::field(std::string_view key, std::vector<std::string>& out) {
  return each(key, [&](const boost::json::value& v) -> Status {
    if (!v.is_array()) return std::unexpected(typeError(v, key, "[]string"));
    std::vector<std::string> items;
    items.reserve(v.get_array().size());
    for (const auto& element : v.get_array()) {
      if (!element.is_string() && !element.is_null()) return std::unexpected(typeError(element, key, "string"));
      items.push_back(element.is_string() ? validUtf8(element.get_string()) : std::string());
    }
    out = std::move(items);
    return {};
  });
}

Status ObjectReader::field(std::string_view key, std::map<std::string, std::string>& out) {
  return each(key, [&](const boost::json::value& v) -> Status {
    if (!v.is_object()) return std::unexpected(typeError(v, key, "map[string]string"));
    for (const auto& member : v.get_object()) {
      const auto& value = member.value();
      if (!value.is_string() && !value.is_null()) return std::unexpected(typeError(value, key, "string"));
      out.insert_or_assign(validUtf8(member.key()), value.is_string() ? validUtf8(value.get_string()) : std::string());
    }
    return {};
  });
}

Result<ObjectReader> readObject(const boost::json::value& document, std::string_view goType) {
  if (document.is_null()) return ObjectReader(emptyObject(), goType);
  if (!document.is_object()) {
    return fail(fmt::format("json: cannot unmarshal {} into Go value of type {}", kindName(document), goType));
  }
  return ObjectReader(document.get_object(), goType);
}

}  // namespace qm::json
