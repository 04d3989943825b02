#pragma once

#include <fmt/format.h>

#include <ctime>
#include <string>
#include <string_view>

namespace qm::log {

// Writes one line, "YYYY/MM/DD hh:mm:ss message", whole, from any thread:
// first to standard error (whose failures are ignored), then to the log file
// once one is attached.
void line(std::string_view message);

template <typename... Args>
void print(fmt::format_string<Args...> format, Args&&... args) {
  line(fmt::format(format, std::forward<Args>(args)...));
}

// Logs the line and ends the process with status 1.
[[noreturn]] void fatal(std::string_view message);

template <typename... Args>
[[noreturn]] void fatalf(fmt::format_string<Args...> format, Args&&... args) {
  fatal(fmt::format(format, std::forward<Args>(args)...));
}

// Appends to the file at path (created 0600 when missing) for the life of the
// process. Returns false and leaves the log as it was when it cannot be opened.
bool attachFile(const std::string& path);

// Closes the file again; lines go to standard error alone. (Windows cannot
// remove a folder while a file in it is open.)
void detachFile();

// The line's time prefix for a given moment, for tests of the format.
std::string timestampPrefix(std::time_t when);

}  // namespace qm::log
