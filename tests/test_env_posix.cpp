#include <cstdlib>

#include "test_env.h"

namespace qm::testing_support {

void setEnv(const char* name, const std::string& value) {
  if (value.empty()) {
    ::unsetenv(name);
  } else {
    ::setenv(name, value.c_str(), 1);
  }
}

}  // namespace qm::testing_support
