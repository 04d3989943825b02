#include "keys/exclusive_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"

namespace qm::keys {
namespace {

Status writeWhole(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(systemError(errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Status createExclusive(const std::string& path, std::string_view data) {
  std::string temp = path + ".XXXXXX";
  // mkostemp makes the file 0600 from the start.
  Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd) return std::unexpected(systemError("create " + path, errno));

  auto written = writeWhole(fd.get(), data);
  if (written && ::fsync(fd.get()) != 0) written = std::unexpected(systemError(errno));
  if (written && ::close(fd.release()) != 0) written = std::unexpected(systemError(errno));
  // link(2), unlike rename(2), fails when the name exists.
  if (written && ::link(temp.c_str(), path.c_str()) != 0) written = std::unexpected(systemError(errno));
  ::unlink(temp.c_str());
  if (!written) return failWrap("create " + path, written.error());
  return {};
}

}  // namespace qm::keys
