#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

// The HTTP exchange as the cloud's handlers see it, free of any network type.
namespace qm::devcloud {

struct HttpRequest {
  std::string method;
  std::string target;  // path and query, as received
  std::string body;
  std::string remote;  // the caller's address, no port
};

struct HttpAnswer {
  unsigned status = 200;
  std::string contentType = "application/json";
  std::string body;
  // Held back this long before it is written (a stalling service).
  std::chrono::milliseconds delay{0};
};

HttpAnswer jsonAnswer(const boost::json::value& value, unsigned status = 200);
HttpAnswer errorAnswer(unsigned status, std::string_view message);
HttpAnswer textAnswer(unsigned status, std::string body, std::string contentType = "text/plain; charset=utf-8");

// "/a/b?x=1&y=%20" split into the path and its decoded parameters.
struct Target {
  std::string path;
  std::map<std::string, std::string> query;
};
Target parseTarget(std::string_view target);

// A JSON object body read field by field; the first wrong field is kept as
// the error and later reads return defaults, so a handler reads everything
// and checks once.
class Fields {
 public:
  explicit Fields(std::string_view body);

  std::string text(std::string_view key);
  std::optional<std::string> optionalText(std::string_view key);
  std::int64_t integer(std::string_view key);
  std::optional<std::int64_t> optionalInteger(std::string_view key);
  std::optional<bool> optionalFlag(std::string_view key);

  [[nodiscard]] const std::optional<std::string>& error() const { return error_; }

 private:
  const boost::json::value* find(std::string_view key, bool required);
  void setError(std::string message);

  boost::json::object object_;
  std::optional<std::string> error_;
};

// Current time as "2024-05-01T12:00:00.123Z".
std::string nowText();

}  // namespace qm::devcloud
