#include "worker/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/fd.h"
#include "base/files.h"

namespace qm::worker {
namespace {

constexpr const char* kLockName = "QuillmarkWorkerSingleInstance";

// Opens the lock file without following a link planted in a shared
// temporary directory, and refuses one that another user owns.
Result<Fd> openLockFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(systemError("open " + path, errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(systemError("stat " + path, errno));
  if (st.st_uid != ::geteuid()) return fail("lock file " + path + " belongs to another user");
  return fd;
}

// flock locks belong to the open file description, so a second open in this
// process conflicts just like another process would.
Result<bool> tryLock(const std::string& path, Fd& held) {
  auto fd = openLockFile(path);
  if (!fd) return std::unexpected(fd.error());
  if (::flock(fd->get(), LOCK_EX | LOCK_NB) == 0) {
    held = std::move(*fd);
    return true;
  }
  if (errno == EWOULDBLOCK) return false;
  return std::unexpected(systemError("flock " + path, errno));
}

}  // namespace

std::string singleInstanceLockPath() {
  std::string runtime = files::env("XDG_RUNTIME_DIR");
  if (!runtime.empty()) return files::join(runtime, std::string(kLockName) + ".lock");
  return files::join(files::tempDir(), std::string(kLockName) + "-" + std::to_string(::geteuid()) + ".lock");
}

Result<InstanceGuard> acquireSingleInstance(bool waitForOldInstance, InstanceGuardTiming timing) {
  static Fd held;  // never closed: the lock lasts as long as the process
  const std::string path = singleInstanceLockPath();
  auto got = tryLock(path, held);
  if (got && !*got && waitForOldInstance) {
    auto deadline = std::chrono::steady_clock::now() + timing.relaunchWait;
    while (got && !*got && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(timing.retryEvery);
      got = tryLock(path, held);
    }
  }
  if (!got) return std::unexpected(got.error());
  return *got ? InstanceGuard::Acquired : InstanceGuard::HeldElsewhere;
}

}  // namespace qm::worker
