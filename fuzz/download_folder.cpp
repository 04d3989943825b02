// Adding a named save folder from the settings window, and finding it again
// by the name a job gives. Input lines: name, path.
#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "base/fold.h"
#include "config/config.h"
#include "fuzz_home.h"
#include "worker/download_folders.h"

namespace {

// Built on the first call and shared by all later inputs, so the Invoices folder is created once
// per process. The second entry brings a name beyond ASCII into the comparisons.
const std::vector<qm::config::DownloadPath>& existing() {
  static const std::vector<qm::config::DownloadPath> folders = [] {
    std::filesystem::create_directories(qm::fuzz::home() + "/Invoices");
    return std::vector<qm::config::DownloadPath>{{.Name = "Invoices", .Path = qm::fuzz::home() + "/Invoices"},
                                                 {.Name = "Étiquettes", .Path = "/tmp"}};
  }();
  return folders;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = qm::fuzz::text(data, size);
  const auto cut = input.find('\n');
  // Without a newline cut is npos, so the whole input becomes the name and the path stays empty.
  // "A\n/tmp" gives name "A" and path "/tmp"; further newlines stay in the path.
  const std::string name(input.substr(0, cut));
  const std::string path(cut == std::string_view::npos ? std::string_view{} : input.substr(cut + 1));
  const std::string configPath = qm::fuzz::home() + "/config.json";

  // Each input starts again from the same two folders, so an accepted one must make exactly three.
  qm::config::Config config(qm::config::ConfigData{.DownloadPaths = existing()});
  const auto added = qm::worker::addDownloadPathFlow(config, configPath, name, path);
  const auto folders = config.GetDownloadPaths();
  if (!added) {
    if (folders != existing()) qm::fuzz::broken("a refused folder changed the list");
    return 0;
  }
  if (folders.size() != existing().size() + 1) qm::fuzz::broken("not one folder more");
  // Relies on a new folder being appended; the checks below would otherwise look at an old entry.
  const auto& stored = folders.back();
  if (stored.Name.empty() || stored.Name.size() > qm::worker::kMaxFolderNameBytes) qm::fuzz::broken("name size");
  if (!std::filesystem::is_directory(stored.Path)) qm::fuzz::broken("not a folder");
  for (const auto& other : existing()) {
    if (qm::text::equalFold(other.Name, stored.Name)) qm::fuzz::broken("a second folder of the same name");
  }
  if (config.ResolveDownloadPath(stored.Name) != stored.Path) qm::fuzz::broken("a job cannot find it by name");
  // An earlier input may have left a config.json at this path, so a successful load proves little;
  // the whole list has to match this run's.
  auto saved = qm::config::Load(configPath);
  if (!saved || (*saved)->GetDownloadPaths() != folders) qm::fuzz::broken("saved list differs");
  return 0;
}
