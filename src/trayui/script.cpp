#include "trayui/script.h"

#include <algorithm>
#include <cmath>

#include <boost/json/serialize.hpp>

#include "base/json_writer.h"

namespace qm::trayui {
namespace {

bool writeValue(json::Writer& w, const boost::json::value& v);

// Keys sorted, as maps are written everywhere else.
bool writeObject(json::Writer& w, const boost::json::object& object) {
  std::vector<const boost::json::key_value_pair*> members;
  for (const auto& kv : object) members.push_back(&kv);
  std::ranges::sort(members, {}, [](const auto* kv) { return kv->key(); });
  w.beginObject();
  for (const auto* kv : members) {
    w.key(kv->key());
    if (!writeValue(w, kv->value())) return false;
  }
  w.endObject();
  return true;
}

// False when the value holds something JSON cannot carry (a NaN or infinity).
bool writeValue(json::Writer& w, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      w.null();
      return true;
    case boost::json::kind::bool_:
      w.boolean(v.get_bool());
      return true;
    case boost::json::kind::int64:
      w.integer(v.get_int64());
      return true;
    case boost::json::kind::uint64:
      w.rawValue(std::to_string(v.get_uint64()));
      return true;
    case boost::json::kind::double_:
      if (!std::isfinite(v.get_double())) return false;
      w.rawValue(boost::json::serialize(v));
      return true;
    case boost::json::kind::string:
      w.string(v.get_string());
      return true;
    case boost::json::kind::array:
      w.beginArray();
      for (const auto& item : v.get_array()) {
        if (!writeValue(w, item)) return false;
      }
      w.endArray();
      return true;
    case boost::json::kind::object:
      return writeObject(w, v.get_object());
  }
  return false;
}

}  // namespace

std::string jsQuote(std::string_view text) {
  std::string out;
  json::appendString(out, text);
  return out;
}

std::string jsStringArray(const std::vector<std::string>& items) {
  if (items.empty()) return "[]";
  return json::Writer().stringList(items).take();
}

std::string jsInt64(std::int64_t value) { return std::to_string(value); }

std::string jsBool(bool value) { return value ? "true" : "false"; }

std::string jsRecordList(const std::optional<std::vector<boost::json::object>>& records) {
  if (!records) return "null";
  json::Writer w;
  w.beginArray();
  for (const auto& record : *records) {
    if (!writeObject(w, record)) return "[]";
  }
  w.endArray();
  return w.take();
}

std::string jsCall(std::string_view function, std::initializer_list<std::string> encodedArgs) {
  std::string out(function);
  out.push_back('(');
  bool first = true;
  for (const auto& arg : encodedArgs) {
    if (!first) out.append(", ");
    out.append(arg);
    first = false;
  }
  out.push_back(')');
  return out;
}

}  // namespace qm::trayui
