#include "peak_memory.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <stdexcept>

#include "proc_stats.h"

namespace qm::bench {
namespace {

using e2e::ProcView;

// Sets the high-water mark back to the current resident size (proc(5)).
bool resetPeak() {
  const int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = ::write(fd, "5", 1) == 1;
  return ::close(fd) == 0 && written;
}

std::int64_t measureInChild(const std::function<void()>& work) {
  // A forked child maps its parent's library pages only as it touches them;
  // a first run maps whatever code work runs, which a worker has long mapped.
  work();
  ::malloc_trim(0);
  const std::int64_t idle = ProcView::self().statusBytes("VmRSS");
  if (idle < 0 || !resetPeak()) return -1;
  work();
  const std::int64_t peak = ProcView::self().statusBytes("VmHWM");
  return peak < 0 ? -1 : peak - idle;
}

}  // namespace

std::int64_t peakGrowth(const std::function<void()>& work) {
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork");
  if (child == 0) {
    ::close(pipe[0]);
    std::int64_t growth = -1;
    try {
      growth = measureInChild(work);
    } catch (const std::exception&) {
      growth = -1;
    }
    const bool sent = ::write(pipe[1], &growth, sizeof growth) == sizeof growth;
    ::_exit(sent && growth >= 0 ? 0 : 1);
  }
  ::close(pipe[1]);
  std::int64_t growth = -1;
  const bool received = ::read(pipe[0], &growth, sizeof growth) == sizeof growth;
  ::close(pipe[0]);
  int status = 0;
  pid_t waited = -1;
  do {
    waited = ::waitpid(child, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (!received || waited != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("the measuring child failed");
  }
  return growth;
}

}  // namespace qm::bench
