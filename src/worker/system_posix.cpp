#include "base/process.h"
#include "base/text.h"
#include "worker/download_folders.h"
#include "worker/pairing.h"

namespace qm::worker {

Status openBrowser(const std::string& url) { return process::startDetached({.argv = {"xdg-open", url}}); }

std::string pickFolderNative() {
  auto outcome = process::run({.argv = {"zenity", "--file-selection", "--directory", "--title",
                                        "Choose a folder Quillmark can save documents into"},
                               .capture = process::Capture::StdoutOnly},
                              background());
  if (!outcome || !outcome->success()) return {};
  return std::string(text::trimSpace(outcome->output));
}

}  // namespace qm::worker
