// A worker killed (SIGKILL) at a random moment of a job printed with a
// profile, round after round (QM_KILL_ROUNDS, QM_CHAOS_SEED): every next
// start leaves the queue's user defaults exactly as they were before.
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <thread>

#include "base/base64.h"
#include "chaos_fixture.h"
#include "printers/cups_rig.h"

namespace qm::e2e {
namespace {

using std::chrono::milliseconds;

// A job takes about this long from sending to its restored defaults here,
// with the slow `lp` below.
constexpr int kKillWindowMs = 600;

class ChaosKill : public ProfileRoad {
 protected:
  // A slow `lp` first on the worker's PATH, so that kills land inside a
  // print as well as around it.
  std::map<std::string, std::string> slowPrints() {
    const std::string bin = home.root() + "/bin";
    ::mkdir(bin.c_str(), 0700);
    std::ofstream(bin + "/lp") << "#!/bin/sh\nsleep 0.3\nexec /usr/bin/lp \"$@\"\n";
    ::chmod((bin + "/lp").c_str(), 0700);
    return {{"PATH", bin + ":" + std::getenv("PATH")}};
  }

  [[nodiscard]] bool markerLeft() const {
    struct stat st{};
    return ::stat((home.dataDir() + "/pending-printer-restore.json").c_str(), &st) == 0;
  }
};

TEST_F(ChaosKill, aWorkerKilledAtAnyMomentOfAProfilePrintLeavesTheDefaultsAsTheyWere) {
  const long rounds = sizeFromEnv("QM_KILL_ROUNDS", 3);
  const std::uint64_t seed = chaosSeed();
  std::mt19937_64 random(seed);
  std::printf("kill: seed %llu, %ld rounds\n", static_cast<unsigned long long>(seed), rounds);
  const auto env = slowPrints();
  auto worker = startPaired(duplexA4Profile(), env);

  int withProfileInForce = 0;
  for (long round = 1; round <= rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string jobId = "kill-" + std::to_string(round);
    cloud.admin({"send-job", workerId_, "--document", base64::encode(document(jobId)), "--printer-name",
                 testrig::printer(), "--job-id", jobId});
    // From before the job arrives to after the defaults came back, each
    // round in a slice of its own so that a few rounds cover the whole job.
    const int slice = kKillWindowMs / static_cast<int>(rounds);
    const int delay = std::uniform_int_distribution<int>(0, slice)(random) + slice * static_cast<int>(round - 1);
    std::this_thread::sleep_for(milliseconds(delay));
    worker.reset();  // SIGKILL
    const bool inForce = lpoptions(testrig::printer()) != before_;
    withProfileInForce += inForce ? 1 : 0;
    EXPECT_FALSE(inForce) << "the profile goes to its job alone, never into the user's defaults";
    std::printf("kill: round %ld after %d ms, %s\n", round, delay,
                inForce ? "the profile in force" : "the user's defaults in force");

    const auto since = lastSeq();
    worker = startWorker(env);
    // The leftovers are dealt with before the worker connects.
    const auto report = waitMessage("printers", since);
    ASSERT_TRUE(report.is_object() && report.as_object().contains("seq")) << worker->stderrText();
    EXPECT_EQ(lpoptions(testrig::printer()), before_);
    EXPECT_FALSE(markerLeft());
  }
  std::printf("kill: %ld rounds, %d killed with the profile in force\n", rounds, withProfileInForce);

  // The worker still prints with the profile and undoes it afterwards.
  auto result = sendJob(document("after the kills"), testrig::printer());
  EXPECT_EQ(result.is_object() ? result.at("success") : boost::json::value(), true) << worker->stderrText();
  EXPECT_EQ(lpoptions(testrig::printer()), before_);
}

}  // namespace
}  // namespace qm::e2e
