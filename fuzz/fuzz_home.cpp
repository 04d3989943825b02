#include "fuzz_home.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace qm::fuzz {

const std::string& home() {
  // Never destroyed: the clean-up at exit still needs it.
  static const std::string* made = new std::string([] {
    std::string pattern = (std::filesystem::temp_directory_path() / "qm-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) broken("mkdtemp failed");
    ::setenv("HOME", pattern.c_str(), 1);
    ::setenv("XDG_STATE_HOME", (pattern + "/state").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (pattern + "/data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (pattern + "/config").c_str(), 1);
    // No Secret Service for the sealing key: the file store in the home above.
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(home(), ignored);
    });
    return pattern;
  }());
  return *made;
}

void broken(std::string_view what) {
  std::fprintf(stderr, "broken promise: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

}  // namespace qm::fuzz
