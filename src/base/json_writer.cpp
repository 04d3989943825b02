#include "base/json_writer.h"

#include <fmt/format.h>

#include <array>
#include <cassert>
#include <iterator>

#include "base/quote.h"

namespace qm::json {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// ASCII bytes copied through as they are; documents carry megabytes of them.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> table{};
  for (unsigned c = 0x20; c < 0x80; ++c) table[c] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) table[static_cast<unsigned char>(c)] = false;
  return table;
}();

void appendEscapedAscii(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default:
      out += "\\u00";
      out.push_back(kLowerHex[c >> 4]);
      out.push_back(kLowerHex[c & 0xF]);
  }
}

}  // namespace

void appendString(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (kPlain[c]) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      out.append(text.substr(start, i - start));
      appendEscapedAscii(out, c);
      start = ++i;
      continue;
    }
    const quote::Rune rune = quote::decodeRune(text.substr(i));
    const bool bad = rune.value == quote::kReplacement && rune.size == 1;
    // Line and paragraph separators end a statement in JavaScript.
    if (bad || rune.value == 0x2028 || rune.value == 0x2029) {
      out.append(text.substr(start, i - start));
      out += bad ? "\\ufffd" : (rune.value == 0x2028 ? "\\u2028" : "\\u2029");
      start = i + rune.size;
    }
    i += rune.size;
  }
  out.append(text.substr(start));
  out.push_back('"');
}

Writer& Writer::beginObject() {
  beginContainer('{');
  return *this;
}

Writer& Writer::endObject() {
  endContainer('}');
  return *this;
}

Writer& Writer::beginArray() {
  beginContainer('[');
  return *this;
}

Writer& Writer::endArray() {
  endContainer(']');
  return *this;
}

Writer& Writer::key(std::string_view name) {
  assert(!counts_.empty() && !afterKey_);
  beforeValue();
  appendString(out_, name);
  out_ += pretty_ ? ": " : ":";
  afterKey_ = true;
  return *this;
}

Writer& Writer::string(std::string_view text) {
  beforeValue();
  appendString(out_, text);
  return *this;
}

Writer& Writer::integer(std::int64_t number) {
  beforeValue();
  fmt::format_to(std::back_inserter(out_), "{}", number);
  return *this;
}

Writer& Writer::boolean(bool flag) {
  beforeValue();
  out_ += flag ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  beforeValue();
  out_ += "null";
  return *this;
}

Writer& Writer::rawValue(std::string_view json) {
  beforeValue();
  out_.append(json);
  return *this;
}

Writer& Writer::stringMap(const std::map<std::string, std::string>& entries) {
  beginObject();
  for (const auto& [name, value] : entries) key(name).string(value);
  return endObject();
}

Writer& Writer::stringList(std::span<const std::string> items) {
  beginArray();
  for (const auto& item : items) string(item);
  return endArray();
}

std::string Writer::take() {
  assert(counts_.empty() && !afterKey_);
  std::string text = std::move(out_);
  out_.clear();
  return text;
}

void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (counts_.empty()) return;
  if (counts_.back()++ > 0) out_.push_back(',');
  newline(counts_.size());
}

void Writer::beginContainer(char open) {
  beforeValue();
  out_.push_back(open);
  counts_.push_back(0);
}

void Writer::endContainer(char close) {
  assert(!counts_.empty() && !afterKey_);
  const bool empty = counts_.back() == 0;
  counts_.pop_back();
  if (!empty) newline(counts_.size());
  out_.push_back(close);
}

void Writer::newline(std::size_t depth) {
  if (!pretty_) return;
  out_.push_back('\n');
  out_.append(depth * 2, ' ');
}

}  // namespace qm::json
