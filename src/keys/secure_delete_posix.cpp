#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "base/fd.h"
#include "keys/keys.h"

namespace qm::keys {
namespace {

constexpr off_t kChunkSize = 1 << 20;

// Best effort: any failure just ends the overwrite, and the delete that
// follows still runs.
void overwrite(const std::string& path, const struct stat& seen) {
  // No create, truncate or append; O_NOFOLLOW and the inode check keep the
  // write on the file that was looked at, should the name be swapped
  // meanwhile, and O_NONBLOCK keeps a swapped-in FIFO from blocking the open.
  Fd fd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat opened{};
  if (!fd || ::fstat(fd.get(), &opened) != 0 || opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino ||
      !S_ISREG(opened.st_mode)) {
    return;
  }
  std::string chunk(static_cast<std::size_t>(std::min(seen.st_size, kChunkSize)), '\0');
  for (off_t offset = 0; offset < seen.st_size;) {
    auto size = static_cast<std::size_t>(std::min(seen.st_size - offset, kChunkSize));
    if (RAND_bytes(reinterpret_cast<unsigned char*>(chunk.data()), static_cast<int>(size)) != 1) return;
    ssize_t n = ::pwrite(fd.get(), chunk.data(), size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    offset += n;
  }
  // The random bytes reach the disk before the name goes; the file's size is
  // unchanged, so its data alone needs flushing.
  ::fdatasync(fd.get());
}

}  // namespace

Status SecureDelete(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(systemError("lstat " + path, errno));
  }
  if (S_ISREG(st.st_mode) && st.st_size > 0) overwrite(path, st);
  int removed = S_ISDIR(st.st_mode) ? ::rmdir(path.c_str()) : ::unlink(path.c_str());
  if (removed != 0) return std::unexpected(systemError("remove " + path, errno));
  return {};
}

}  // namespace qm::keys
