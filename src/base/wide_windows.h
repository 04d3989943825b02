#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

// Windows speaks UTF-16; the worker's texts are UTF-8 everywhere else.
namespace qm::win {

std::wstring toWide(std::string_view utf8);
std::string toUtf8(std::wstring_view wide);

// "step: the system's message" for a GetLastError value. Files and folders
// that do not exist carry the "no such file" code, as on POSIX.
Error windowsError(std::string_view step, unsigned long err);
// The same for GetLastError() now.
Error lastError(std::string_view step);

}  // namespace qm::win
