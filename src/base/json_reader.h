#pragma once

#include <boost/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

// Reading JSON into records the way Go's encoding/json does: keys match
// fields without regard to ASCII letter case, unknown keys are ignored, null
// or a missing key leaves the field as it was, and a value of the wrong type
// is an error worded like Go's ("json: cannot unmarshal number into Go struct
// field Config.shopDomain of type string"). Bad UTF-8 in strings becomes
// U+FFFD.
namespace qm::json {

// One JSON text. Empty or cut-short input is "unexpected end of JSON input";
// other faults name the byte offset.
Result<boost::json::value> parse(std::string_view text);

// The first JSON value of text, whatever follows it, worded as Go's stream
// decoder reports it: nothing at all is "EOF", a value cut short "unexpected EOF".
Result<boost::json::value> parseFirst(std::string_view text);

// Boost.JSON refuses a whole text over one \u escape of an unpaired UTF-16
// surrogate ("\ud83d" alone, or followed by anything but a low surrogate's
// escape), which a JavaScript back end writes for a string cut inside an
// emoji. These rewrite each such escape as "\ufffd", so that it reads as
// U+FFFD; the text keeps its length, so error offsets stay true.
std::optional<std::string> withoutLoneSurrogates(std::string_view text);  // nullopt: nothing to rewrite

// The same for a text handed over in pieces, cut anywhere: what comes out
// does not depend on the cuts. The end of a piece that may begin such an
// escape (at most 11 bytes) is held back until the next piece or finish.
class LoneSurrogateFilter {
 public:
  // Receives the text in order; false stops the filter, which then returns false.
  using Sink = std::function<bool(std::string_view)>;

  bool write(std::string_view piece, const Sink& sink);
  bool finish(const Sink& sink);
  void reset() { held_.clear(); }

 private:
  std::string held_;
};

// Key matching as records read it: equal when equal after ASCII lower-casing.
bool equalFoldAscii(std::string_view a, std::string_view b);

class ObjectReader {
 public:
  // goType names the record as Go prints its type ("config.Config"); path is
  // the chain of keys that led to a nested record ("downloadPaths").
  ObjectReader(const boost::json::object& object, std::string_view goType, std::string path = {});

  // When several keys match, the last one in the text wins, as in Go.
  Status field(std::string_view key, std::string& out);
  Status field(std::string_view key, std::int64_t& out);
  Status field(std::string_view key, bool& out);
  Status field(std::string_view key, std::vector<std::string>& out);
  // Entries are merged into out; map keys match exactly.
  Status field(std::string_view key, std::map<std::string, std::string>& out);

  // A nested record of Go type goType, filled by readOne(ObjectReader&, T&).
  template <typename T, typename ReadOne>
  Status record(std::string_view key, T& out, std::string_view goType, ReadOne readOne) {
    return each(key, [&](const boost::json::value& v) { return readNested(v, key, goType, out, readOne); });
  }

  // A list of nested records; a null element gives a default T.
  template <typename T, typename ReadOne>
  Status records(std::string_view key, std::vector<T>& out, std::string_view goType, ReadOne readOne) {
    return each(key, [&](const boost::json::value& v) -> Status {
      if (!v.is_array()) return std::unexpected(typeError(v, key, "[]" + std::string(goType)));
      std::vector<T> items;
      items.reserve(v.get_array().size());
      for (const auto& element : v.get_array()) {
        if (auto status = readNested(element, key, goType, items.emplace_back(), readOne); !status) {
          return status;
        }
      }
      out = std::move(items);
      return {};
    });
  }

 private:
  using Apply = std::function<Status(const boost::json::value&)>;

  // Calls apply for each non-null value whose key matches, in text order.
  Status each(std::string_view key, const Apply& apply) const;
  Error typeError(const boost::json::value& v, std::string_view key, std::string_view type) const;
  std::string childPath(std::string_view key) const;

  template <typename T, typename ReadOne>
  Status readNested(const boost::json::value& v, std::string_view key, std::string_view goType, T& out,
                    ReadOne& readOne) const {
    if (v.is_null()) return {};
    if (!v.is_object()) return std::unexpected(typeError(v, key, goType));
    ObjectReader nested(v.get_object(), goType, childPath(key));
    return readOne(nested, out);
  }

  const boost::json::object* object_;
  std::string recordName_;
  std::string path_;
};

// The reader for a whole document decoded into a record of Go type goType.
// A top-level null reads as an empty object; anything else that is not an
// object fails ("json: cannot unmarshal array into Go value of type
// config.Config").
Result<ObjectReader> readObject(const boost::json::value& document, std::string_view goType);

}  // namespace qm::json
