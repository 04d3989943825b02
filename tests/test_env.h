#pragma once

#include <string>

// Sets a variable of the test process for the code under test to read (an
// empty value removes it); one implementation per platform.
namespace qm::testing_support {

void setEnv(const char* name, const std::string& value);

}  // namespace qm::testing_support
