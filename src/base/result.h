#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace qm {

// An error is its message text plus, where a system call failed, the code
// behind it so that callers can ask "does not exist" without parsing text.
struct Error {
  std::string message;
  std::error_code code;

  Error() = default;
  explicit Error(std::string msg, std::error_code ec = {}) : message(std::move(msg)), code(ec) {}

  [[nodiscard]] bool isNotFound() const { return code == std::errc::no_such_file_or_directory; }
  [[nodiscard]] const std::string& text() const { return message; }
};

template <typename T>
using Result = std::expected<T, Error>;

using Status = Result<void>;

inline std::unexpected<Error> fail(std::string message, std::error_code ec = {}) {
  return std::unexpected<Error>(Error(std::move(message), ec));
}

// "step: cause", keeping the cause's code.
inline Error wrap(std::string_view step, const Error& cause) {
  std::string text;
  text.reserve(step.size() + 2 + cause.message.size());
  text.append(step).append(": ").append(cause.message);
  return Error(std::move(text), cause.code);
}

inline std::unexpected<Error> failWrap(std::string_view step, const Error& cause) {
  return std::unexpected<Error>(wrap(step, cause));
}

// Message of an errno value, with the code kept.
Error systemError(std::string_view step, int err);
Error systemError(int err);

}  // namespace qm
