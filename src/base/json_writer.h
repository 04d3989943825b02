#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// JSON text shaped like Go's encoding/json: Marshal's compact form, or
// MarshalIndent(v, "", "  ") — two spaces per level, "key": value, one member
// per line, empty containers as {} and [], no newline at the end. Callers write
// record fields in declaration order.
namespace qm::json {

class Writer {
 public:
  explicit Writer(bool pretty = false) : pretty_(pretty) {}

  Writer& beginObject();
  Writer& endObject();
  Writer& beginArray();
  Writer& endArray();
  Writer& key(std::string_view name);

  Writer& string(std::string_view text);
  Writer& integer(std::int64_t number);
  Writer& boolean(bool flag);
  Writer& null();
  // Already-encoded JSON, inserted as given (not re-indented).
  Writer& rawValue(std::string_view json);

  // An object whose keys come out in ascending byte order, as Go writes maps.
  Writer& stringMap(const std::map<std::string, std::string>& entries);
  Writer& stringList(std::span<const std::string> items);

  // The text written so far; the writer is empty afterwards.
  std::string take();

 private:
  void beforeValue();
  void beginContainer(char open);
  void endContainer(char close);
  void newline(std::size_t depth);

  std::string out_;
  std::vector<std::size_t> counts_;  // members so far, per open container
  bool pretty_;
  bool afterKey_ = false;
};

// text as a JSON string literal: \" \\ \n \r \t, \u00XX for other controls
// and for < > &, \u2028 and \u2029, and \ufffd for each byte of bad UTF-8.
void appendString(std::string& out, std::string_view text);

}  // namespace qm::json
