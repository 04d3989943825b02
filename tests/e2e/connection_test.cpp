// The worker against a cloud that goes silent on an open socket, and one
// that writes a JSON escape its own library refuses.
#include <boost/json/serialize.hpp>

#include <chrono>
#include <cstdio>

#include "chaos_fixture.h"

namespace qm::e2e {
namespace {

std::int64_t nowEpochMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The cloud stops reading and answering, the socket left open, as behind a
// NAT that forgot the flow: the worker's next ping goes unanswered, and 30
// seconds later the connection is given up and a new one made.
TEST_F(ChaosRoad, aCloudGoneSilentIsReplacedByANewConnectionWithin90Seconds) {
  startChaosWorker();
  const auto silent = connections().back().id;
  const auto since = lastSeq();
  const auto silenceMs = nowEpochMs();
  cloud.admin({"stall", "--connection-id", std::to_string(silent)});
  ASSERT_TRUE(reconnectedAfter(since)) << worker_->stderrText();

  const auto all = connections();
  ASSERT_GT(all.back().id, silent);
  const auto tookMs = all.back().openedMs - silenceMs;
  EXPECT_LT(tookMs, 90000);
  std::printf("half-open: %.1f s from silence to the new connection\n", static_cast<double>(tookMs) / 1000);
  for (const auto& c : all) {
    if (c.id == silent) {
      EXPECT_EQ(c.closedMs, 0) << "the cloud never closed the silent connection";
    }
  }
  EXPECT_NE(home.logText().find("connection lost: ping: no answer in 30 s - reconnecting in 5s"), std::string::npos)
      << home.logText();
}

// A JavaScript back end writes a name cut inside an emoji as a lone
// surrogate escape.
TEST_F(CloudRoad, aShopNameCutInsideAnEmojiStillConnectsAndReportsPrinters) {
  cloud.admin({"set-switches", "--shop", kShop, "--raw-shop-name", R"(Caf\ud83d)"});
  auto worker = startPaired();
  ASSERT_FALSE(workerId_.empty()) << worker->stderrText();
  const auto report = cloud.admin({"worker", workerId_}).at("printers");
  EXPECT_TRUE(report.is_object()) << boost::json::serialize(report);
  EXPECT_NE(home.logText().find("paired as worker " + workerId_), std::string::npos) << home.logText();
  EXPECT_EQ(home.logText().find("parse server message"), std::string::npos) << home.logText();
}

}  // namespace
}  // namespace qm::e2e
