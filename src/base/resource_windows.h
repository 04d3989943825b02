#pragma once

#include <string_view>

namespace qm::win {

// The bytes of a raw-data (RCDATA) resource of this executable, valid for
// the life of the process; empty when the build carries none by that name.
std::string_view rawResource(const wchar_t* name);

}  // namespace qm::win
