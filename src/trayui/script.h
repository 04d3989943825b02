#pragma once

#include <boost/json/object.hpp>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Encodings of the arguments of page calls. Every text becomes a JSON string
// literal with HTML-safe escaping, so program texts can never become script.
namespace qm::trayui {

std::string jsQuote(std::string_view text);
std::string jsStringArray(const std::vector<std::string>& items);
std::string jsInt64(std::int64_t value);
std::string jsBool(bool value);
// An absent list is "null"; records are written with their keys sorted.
std::string jsRecordList(const std::optional<std::vector<boost::json::object>>& records);

// name(arg, arg, ...) with no semicolon.
std::string jsCall(std::string_view function, std::initializer_list<std::string> encodedArgs);

}  // namespace qm::trayui
