#include <windows.h>

#include "base/wide_windows.h"
#include "test_env.h"

namespace qm::testing_support {

// The worker reads its variables with GetEnvironmentVariableW.
void setEnv(const char* name, const std::string& value) {
  SetEnvironmentVariableW(win::toWide(name).c_str(), value.empty() ? nullptr : win::toWide(value).c_str());
}

}  // namespace qm::testing_support
