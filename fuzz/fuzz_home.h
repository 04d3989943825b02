#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qm::fuzz {

// A private home and data directory for the process, so that a target that
// saves settings or keys never touches the user's own.
const std::string& home();

// Stops the run on a broken promise of the code under test, so the fuzzer
// keeps the input that showed it.
[[noreturn]] void broken(std::string_view what);

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace qm::fuzz
