#include "worker/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/files.h"
#include "worker/instance_folder_posix.h"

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

// A lock file planted in the shared temporary directory by another user
// would keep the worker from ever starting; in a folder that is this user's
// alone nobody else can create one. A folder found there is used only when
// it is exactly that, never through a link.
Status ensurePrivateDir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(systemError("mkdir " + dir, errno));
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(systemError("stat " + dir, errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return fail(fmt::format("{} is not a folder of this user's alone (owner {}, mode {:04o}); remove it", dir,
                            st.st_uid, st.st_mode & 07777));
  }
  return {};
}

}  // namespace

Result<std::string> instanceFolderPath(const std::string& name) {
  std::string runtime = files::env("XDG_RUNTIME_DIR");
  if (!runtime.empty()) return files::join(runtime, name);
  const std::string dir = files::join(files::tempDir(), "quillmark-worker-" + std::to_string(::geteuid()));
  if (auto made = ensurePrivateDir(dir); !made) return std::unexpected(made.error());
  return files::join(dir, name);
}

Result<std::string> singleInstanceLockPath() { return instanceFolderPath(std::string(kLockName) + ".lock"); }

Result<InstanceGuard> acquireSingleInstance(bool waitForOldInstance, InstanceGuardTiming timing) {
  static Fd held;  // never closed: the lock lasts as long as the process
  auto lockPath = singleInstanceLockPath();
  if (!lockPath) return std::unexpected(lockPath.error());
  const std::string& path = *lockPath;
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
