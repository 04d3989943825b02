// Small jobs and a reconnect every 15 seconds for QM_SOAK_SECONDS: the
// worker's memory and descriptors stay flat, and it exits cleanly after.
#include <fmt/format.h>

#include <cstdio>

#include "chaos_fixture.h"

namespace qm::e2e {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

constexpr auto kReconnectEvery = seconds(15);
// Memory the allocator may still take for itself after the warm-up: its
// per-size free lists and the peak of a job that happens to be larger.
// Anything kept per job or per connection would pass this within minutes
// at the full run's rate.
constexpr long kRssSlackKiB = 2 * 1024;

TEST_F(ChaosRoad, aLongRunOfJobsAndReconnectsKeepsMemoryAndDescriptorsFlat) {
  const auto total = seconds(sizeFromEnv("QM_SOAK_SECONDS", 60));
  const auto warmUp = std::min<Clock::duration>(total / 3, seconds(20));
  // Without the sanitizer's quarantine freed memory is reused at once, so the
  // resident size follows what the worker keeps rather than what it freed.
  startChaosWorker({}, {{"ASAN_OPTIONS", "quarantine_size_mb=0:thread_local_quarantine_size_kb=0"}});

  const auto start = Clock::now();
  auto nextDrop = start + kReconnectEvery / 2;
  std::optional<Footprint> warm;
  int jobs = 0, reconnects = 0;
  for (;;) {
    const auto now = Clock::now();
    if (now - start >= total) break;
    if (now >= nextDrop) {
      const auto since = lastSeq();
      cloud.admin({"drop", "--shop", kShop});
      ASSERT_TRUE(reconnectedAfter(since)) << worker_->stderrText();
      ++reconnects;
      nextDrop = Clock::now() + kReconnectEvery;
      continue;
    }
    const std::string jobId = fmt::format("soak-{}", ++jobs);
    sendSaved(jobId, document(jobId));
    const auto ack = ackOf(jobId);
    ASSERT_EQ(ack.is_object() ? ack.at("success") : boost::json::value(), true) << jobId;
    ASSERT_FALSE(scratchLeft()) << jobId;
    // Measured between jobs, once every path has been taken at least once.
    if (!warm && reconnects > 0 && Clock::now() - start >= warmUp) warm = footprint(worker_->pid());
  }
  ASSERT_TRUE(warm) << "the run is too short for a warm-up";
  const Footprint end = footprint(worker_->pid());
  std::printf("soak: %lld s, %d jobs, %d reconnects; VmRSS %ld KiB after warm-up, %ld KiB at the end; "
              "open fds %ld after warm-up, %ld at the end\n",
              static_cast<long long>(std::chrono::duration_cast<seconds>(total).count()), jobs, reconnects,
              warm->rssKiB, end.rssKiB, warm->fds, end.fds);
  EXPECT_LE(end.rssKiB, warm->rssKiB + kRssSlackKiB);
  // Every descriptor of a job or a connection is closed before its
  // acknowledgement or the next connection, so none may be added.
  EXPECT_LE(end.fds, warm->fds);

  // Anything unreachable by now the leak checker reports at exit.
  worker_->terminate();
  EXPECT_EQ(worker_->waitExit(seconds(30)), 0) << worker_->stderrText();
  worker_.reset();
}

}  // namespace
}  // namespace qm::e2e
