// The file name a job's wish becomes inside its save folder: always one
// plain ".pdf" name that stays in the folder, whatever the shop sent.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "fuzz_home.h"
#include "worker/saved_name.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string folder = [] {
    const std::string made = qm::fuzz::home() + "/saves";
    std::filesystem::create_directories(made);
    // A taken name, so numbering is exercised.
    std::filesystem::create_directories(made + "/a.pdf");
    return made;
  }();
  const std::string name = qm::worker::savedFileName(folder, std::string(qm::fuzz::text(data, size)));
  if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos) qm::fuzz::broken("separator");
  std::string tail = name.size() >= 4 ? name.substr(name.size() - 4) : "";
  std::ranges::transform(tail, tail.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (name == "." || name == ".." || tail != ".pdf") qm::fuzz::broken("not a plain .pdf name");
  const auto path = std::filesystem::path(qm::worker::cleanJoin(folder, name));
  if (path.parent_path() != folder) qm::fuzz::broken("left the folder");
  return 0;
}
