#include "worker/download_folders.h"

namespace qm::worker {

std::vector<std::string> downloadPathNames(const config::Config& config) {
  std::vector<std::string> names;
  for (auto& folder : config.GetDownloadPaths()) names.push_back(std::move(folder.Name));
  return names;
}

}  // namespace qm::worker
