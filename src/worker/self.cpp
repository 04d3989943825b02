#include "worker/self.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/files.h"
#include "base/process.h"

namespace qm::worker {

Result<std::string> executablePath() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return std::unexpected(systemError("readlink /proc/self/exe", errno));
  if (static_cast<size_t>(n) >= buf.size()) return fail("readlink /proc/self/exe: path too long");
  buf.resize(static_cast<size_t>(n));
  return buf;
}

void removeOldExecutable() {
  if (auto exe = executablePath()) (void)files::remove(*exe + ".old");
}

void restartSelf() {
  auto exe = executablePath();
  if (!exe) std::_Exit(1);
  (void)process::startDetached(process::Command{.argv = {*exe}});
  std::_Exit(0);
}

}  // namespace qm::worker
