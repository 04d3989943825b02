// Many sealed jobs while the cloud drops, cuts, stalls and garbles the
// connection at random points (QM_CHAOS_JOBS, QM_CHAOS_SEED). Whatever
// happens, the worker stays up, never handles a delivery twice, leaves no
// decrypted scratch file behind, waits its 5 seconds before every new
// connection and acknowledges every job it finished on a live connection.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <thread>

#include "chaos_fixture.h"
#include "printers/cups_rig.h"

namespace qm::e2e {
namespace {

using std::chrono::milliseconds;

enum class Kind {
  Plain,       // saved only
  Printed,     // saved and printed
  Stall,       // the job's message pauses half-way, then arrives
  Cut,         // the job's frame is cut short on the wire, then the connection drops
  DropAfter,   // the connection drops right after the job, racing its acknowledgement
  DropBefore,  // the connection drops just before the job
  Malformed,   // a message no worker may decode comes before the job
  Oversize,    // a message one byte over the limit comes before the job
  Silent,      // a new connection's handshake is never answered, before the job
};

struct KindInfo {
  Kind kind;
  const char* name;
  double share;      // of all jobs; every kind comes at least once
  int reconnects;    // new connections it causes
  bool mustSucceed;  // the job itself always arrives on a live connection
};

constexpr KindInfo kKinds[] = {
    {Kind::Plain, "saved", 0, 0, true},
    {Kind::Printed, "printed", 0.04, 0, true},
    {Kind::Stall, "stalled mid-message", 0.08, 0, true},
    {Kind::Cut, "dropped mid-message", 0.04, 1, false},
    {Kind::DropAfter, "dropped before the ack", 0.04, 1, false},
    {Kind::DropBefore, "dropped before the job", 0.03, 1, true},
    {Kind::Malformed, "after a malformed message", 0.03, 1, true},
    {Kind::Oversize, "after an oversize message", 0.01, 1, true},
    {Kind::Silent, "after an unanswered handshake", 0.01, 2, true},
};

static_assert(kKinds[static_cast<int>(Kind::Silent)].kind == Kind::Silent, "kKinds follows Kind");

const KindInfo& info(Kind kind) { return kKinds[static_cast<int>(kind)]; }

// Every kind in its share, shuffled; the rest plain.
std::vector<Kind> schedule(long jobs, std::mt19937_64& random) {
  std::vector<Kind> out;
  for (const auto& k : kKinds) {
    if (k.kind == Kind::Plain) continue;
    const long count = std::max(1L, std::lround(k.share * static_cast<double>(jobs)));
    out.insert(out.end(), static_cast<std::size_t>(count), k.kind);
  }
  if (static_cast<long>(out.size()) < jobs) out.resize(static_cast<std::size_t>(jobs), Kind::Plain);
  std::shuffle(out.begin(), out.end(), random);
  return out;
}

struct Sent {
  Kind kind = Kind::Plain;
  std::string jobId{};
  std::string pdf{};
  bool printed = false;
  std::int64_t oversizeConnection = 0;
};

class ChaosRun : public ChaosRoad {
 protected:
  int uniform(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

  // A document of this run, padded to a random size; now and then over
  // 64 KiB, so that frames carry the longest length form too.
  std::string documentFor(const std::string& jobId, bool small) {
    const int padding = small ? uniform(0, 500) : uniform(0, 9) == 0 ? uniform(70000, 90000) : uniform(0, 3000);
    return document(fmt::format("seed {} {} {}", seed_, jobId, std::string(static_cast<std::size_t>(padding), 'x')));
  }

  // Runs one job with its misbehaviour; false when the run cannot go on.
  bool run(Sent& job) {
    // Admin calls are slow under the sanitizers: only what a kind needs.
    const auto since = info(job.kind).reconnects > 0 ? lastSeq() : 0;
    const bool small = job.kind == Kind::Printed || (job.kind == Kind::DropAfter && uniform(0, 3) == 0);
    job.printed = small;
    job.pdf = documentFor(job.jobId, small);
    std::vector<std::string> extra;
    if (job.printed) extra = {"--printer-name", testrig::rawPrinter()};
    // Roughly where the frame ends: base64 of the ciphertext and its tag,
    // plus the sealed key, the signature and the member names.
    const int frameGuess = static_cast<int>((job.pdf.size() + 16) * 4 / 3 + 700);

    switch (job.kind) {
      case Kind::Plain:
      case Kind::Printed:
        break;
      case Kind::Stall:
        extra.insert(extra.end(), {"--deliver", "split", "--at", std::to_string(uniform(1, frameGuess)),
                                   "--hold-ms", std::to_string(uniform(100, 3000))});
        break;
      case Kind::Cut:
        extra.insert(extra.end(), {"--deliver", "cut", "--at", std::to_string(uniform(1, frameGuess)), "--hold-ms",
                                   std::to_string(uniform(0, 1500))});
        break;
      case Kind::DropAfter:
        extra.insert(extra.end(), {"--deliver", "dropAfter", "--hold-ms", std::to_string(uniform(0, 150))});
        break;
      case Kind::DropBefore:
        cloud.admin({"drop", "--shop", kShop});
        if (!reconnectedAfter(since)) return false;
        break;
      case Kind::Malformed: {
        static const char* const kMalformed[] = {"notJson", "notObject", "quotedWorkerId", "fraction"};
        cloud.admin({"malformed", kMalformed[uniform(0, 3)], "--shop", kShop});
        if (!reconnectedAfter(since)) return false;
        break;
      }
      case Kind::Oversize: {
        const auto sent = cloud.admin({"oversize", std::to_string(64 * 1024 * 1024 + 1), "--shop", kShop});
        job.oversizeConnection = sent.at("connections").as_array().front().as_int64();
        if (!reconnectedAfter(since)) return false;
        break;
      }
      case Kind::Silent:
        if (!stallHandshake(since)) return false;
        break;
    }

    sendSaved(job.jobId, job.pdf, extra);
    if (!info(job.kind).mustSucceed) return reconnectedAfter(since);
    const auto ack = ackOf(job.jobId);
    EXPECT_EQ(ack.is_object() ? ack.at("success") : boost::json::value(), true)
        << job.jobId << " " << info(job.kind).name;
    return ack.is_object();
  }

  // The next connection's handshake goes unanswered for a while; then that
  // connection is dropped and the one after it is served.
  bool stallHandshake(std::int64_t since) {
    cloud.admin({"set-switches", "--shop", kShop, "--silent", "true"});
    cloud.admin({"drop", "--shop", kShop});
    std::int64_t silent = 0;
    const bool reached = eventually(
        [&] {
          const auto all = connections();
          if (!all.empty() && all.back().state == "silent") silent = all.back().id;
          return silent != 0 || !alive();
        },
        std::chrono::seconds(60));
    std::this_thread::sleep_for(milliseconds(uniform(200, 2000)));
    cloud.admin({"set-switches", "--shop", kShop, "--silent", "false"});
    if (!reached || silent == 0) return false;
    cloud.admin({"drop", "--connection-id", std::to_string(silent)});
    return reconnectedAfter(since);
  }

  std::uint64_t seed_ = chaosSeed();
  std::mt19937_64 random_{seed_};
};

TEST_F(ChaosRun, jobsSurviveDropsCutsStallsAndBadMessagesOnTheirWay) {
  const long jobs = sizeFromEnv("QM_CHAOS_JOBS", 30);
  std::printf("chaos: seed %llu, %ld jobs (replay with QM_CHAOS_SEED=%llu QM_CHAOS_JOBS=%ld)\n",
              static_cast<unsigned long long>(seed_), jobs, static_cast<unsigned long long>(seed_), jobs);
  std::fflush(stdout);
  startChaosWorker();
  const auto firstConnection = connections().back().id;

  std::vector<Sent> sent;
  int scratchSeen = 0;
  for (Kind kind : schedule(jobs, random_)) {
    sent.push_back(Sent{.kind = kind, .jobId = fmt::format("chaos-{}", sent.size() + 1)});
    ASSERT_TRUE(run(sent.back())) << sent.back().jobId << " " << info(kind).name << ": " << worker_->stderrText();
    // Between jobs nothing is being handled.
    if (scratchLeft()) ++scratchSeen;
  }
  ASSERT_TRUE(alive());
  EXPECT_EQ(scratchSeen, 0) << "last-job.pdf was left after a job";

  // Every delivery was handled at most once; every job on a live connection
  // was finished and acknowledged once.
  const auto copies = savedCopies();
  std::set<std::string> printable;
  std::map<Kind, int> byKind;
  int acks = 0, failedAcks = 0, lost = 0, unacknowledged = 0, expectedReconnects = 0, expectedPrints = 0;
  auto all = connections();
  std::map<std::string, boost::json::array> acksById;
  const auto records = cloud.admin({"jobs"});
  for (const auto& record : records.at("jobs").as_array()) {
    acksById[textOf(record, "jobId")] = record.at("acks").as_array();
  }
  for (const auto& job : sent) {
    ++byKind[job.kind];
    expectedReconnects += info(job.kind).reconnects;
    const auto& acksOfJob = acksById[job.jobId];
    const auto found = copies.find(job.jobId);
    const std::size_t saved = found == copies.end() ? 0 : found->second.size();
    SCOPED_TRACE(job.jobId + " " + info(job.kind).name);
    EXPECT_LE(acksOfJob.size(), 1u);
    EXPECT_LE(saved, 1u);
    if (saved == 1) {
      EXPECT_EQ(found->second.front(), job.pdf);
    }
    acks += static_cast<int>(acksOfJob.size());
    for (const auto& ack : acksOfJob) {
      if (ack.at("success") != true) ++failedAcks;
    }
    if (info(job.kind).mustSucceed) {
      EXPECT_EQ(acksOfJob.size(), 1u);
      EXPECT_EQ(saved, 1u);
    } else if (job.kind == Kind::Cut) {
      EXPECT_EQ(acksOfJob.size(), 0u);
      EXPECT_EQ(saved, 0u) << "a frame cut short was handled";
    } else if (!acksOfJob.empty()) {
      EXPECT_EQ(saved, 1u) << "acknowledged, but not saved";
    }
    if (saved == 0) ++lost;
    if (saved == 1 && acksOfJob.empty()) ++unacknowledged;
    if (job.kind == Kind::Oversize) {
      const auto it =
          std::find_if(all.begin(), all.end(), [&](const auto& c) { return c.id == job.oversizeConnection; });
      ASSERT_NE(it, all.end());
      EXPECT_EQ(it->closeCode, 1009);
    }
    // A job the worker received is finished even when its connection is gone.
    if (job.printed && saved == 1) {
      printable.insert(job.pdf);
      ++expectedPrints;
    }
  }
  std::map<std::string, int> printed;
  eventually(
      [&] {
        printed = printedCounts(printable);
        return static_cast<int>(printed.size()) == expectedPrints;
      },
      std::chrono::seconds(60));
  int prints = 0;
  for (const auto& [bytes, count] : printed) {
    EXPECT_EQ(count, 1) << "a delivery was printed " << count << " times";
    prints += count;
  }
  EXPECT_EQ(prints, expectedPrints);

  // One new connection per loss, each 5 seconds after the last one ended.
  std::erase_if(all, [&](const auto& c) { return c.id < firstConnection; });
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(static_cast<int>(all.size()) - 1, expectedReconnects);
  EXPECT_EQ(all.back().closedMs, 0) << "the last connection is not open";
  std::int64_t minGap = INT64_MAX, maxGap = 0;
  for (std::size_t i = 1; i < all.size(); ++i) {
    // The cloud stamps a close when it notices it, which for a close by the
    // worker is a moment after the worker's own clock started its wait.
    const std::int64_t gap = all[i].openedMs - all[i - 1].closedMs;
    EXPECT_GE(gap, 5000 - 50) << "connection " << all[i].id;
    // The wait, a print that was under way, and a dial under sanitizers.
    EXPECT_LT(gap, 15000) << "connection " << all[i].id;
    minGap = std::min(minGap, gap);
    maxGap = std::max(maxGap, gap);
  }

  std::string kinds;
  for (const auto& [kind, count] : byKind) {
    kinds += fmt::format("{}{} {}", kinds.empty() ? "" : ", ", count, info(kind).name);
  }
  std::printf(
      "chaos: seed %llu: %ld jobs (%s); %d reconnects, gap %.3f-%.3f s; %d acks (%d failed); "
      "%d never arrived, %d finished but unacknowledged; %d printed\n",
      static_cast<unsigned long long>(seed_), static_cast<long>(sent.size()), kinds.c_str(),
      static_cast<int>(all.size()) - 1,
      static_cast<double>(minGap) / 1000, static_cast<double>(maxGap) / 1000, acks, failedAcks, lost,
      unacknowledged, prints);
}

}  // namespace
}  // namespace qm::e2e
