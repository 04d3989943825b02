// A worker without an identity pairs by device code through the local cloud
// and goes on with the new identity without restarting.
#include <chrono>
#include <regex>

#include "cloud_fixture.h"

namespace qm::e2e {
namespace {

using std::chrono::seconds;

class CloudPairing : public CloudTest {
 protected:
  // Every code the worker has shown so far, in order.
  [[nodiscard]] std::vector<std::string> shownCodes() const {
    static const std::regex kShown("Pairing code: (\\S+) -- waiting for the merchant to confirm in the Shopify admin");
    std::vector<std::string> codes;
    const std::string log = home.logText();
    for (std::sregex_iterator it(log.begin(), log.end(), kShown), end; it != end; ++it) codes.push_back((*it)[1]);
    return codes;
  }

  std::string waitForCode(std::size_t index, WorkerProcess& worker) {
    EXPECT_TRUE(eventually([&] { return shownCodes().size() > index; }, seconds(60))) << worker.stderrText();
    auto codes = shownCodes();
    return codes.size() > index ? codes[index] : std::string();
  }
};

TEST_F(CloudPairing, anExpiredCodeIsReplacedAndTheClaimedOneBecomesTheIdentity) {
  writeConfig("");
  auto worker = startWorker();
  const std::string first = waitForCode(0, *worker);
  cloud.admin({"expire", first});
  const std::string second = waitForCode(1, *worker);
  EXPECT_NE(second, first);

  auto claimed = cloud.admin({"claim", second, kShop, "--name", "Back office"});
  const auto workerId = claimed.at("workerId").as_int64();
  auto resumed = waitMessage("resume");
  EXPECT_EQ(resumed.at("workerId").as_int64(), workerId);
  const auto types = messageTypes();
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.front(), "resume") << "the worker said something before resuming";

  auto saved = savedConfig();
  EXPECT_EQ(textOf(saved, "shopDomain"), kShop);
  EXPECT_EQ(saved.at("workerId").as_int64(), workerId);
  EXPECT_NE(textOf(saved, "connectionTokenEncrypted"), "");
  EXPECT_FALSE(saved.as_object().contains("pairingKey"));
  EXPECT_FALSE(saved.as_object().contains("connectionToken"));
  EXPECT_NE(home.logText().find("paired as worker " + std::to_string(workerId) + " for " + kShop), std::string::npos);
  EXPECT_FALSE(worker->waitExit(std::chrono::milliseconds(0)).has_value()) << "the worker restarted";
}

// A box without a screen is paired and checked from a terminal: the code to
// type in the shop's admin while the worker waits, the shop once claimed.
TEST_F(CloudPairing, statusShowsThePairingCodeWhileWaitingThenTheShop) {
  writeConfig("");
  auto worker = startWorker();
  const std::string code = waitForCode(0, *worker);
  ASSERT_FALSE(code.empty());
  const Ran waiting = workerStatus();
  EXPECT_EQ(waiting.status, 0) << waiting.output;
  EXPECT_NE(waiting.output.find("is running\nStatus: Not paired yet\n"), std::string::npos) << waiting.output;
  EXPECT_NE(waiting.output.find("Pairing code: " + code + " -- waiting for the merchant"), std::string::npos)
      << waiting.output;

  auto claimed = cloud.admin({"claim", code, kShop, "--name", "Back office"});
  waitMessage("resume");
  Ran paired;
  EXPECT_TRUE(eventually(
      [&] { return (paired = workerStatus()).output.find("Status: Connected\nShop: Alpha Shop") != std::string::npos; },
      seconds(30)))
      << paired.output;
  EXPECT_EQ(paired.status, 0);
  EXPECT_EQ(paired.output.find("Pairing code"), std::string::npos) << paired.output;
  EXPECT_EQ(paired.output.find(textOf(claimed, "connectionToken")), std::string::npos) << "the token was printed";

  worker->terminate();
  ASSERT_EQ(worker->waitExit(seconds(15)), 0) << worker->stderrText();
  const std::string logBefore = home.logText();
  const Ran stopped = workerStatus();
  EXPECT_EQ(stopped.status, 3);
  EXPECT_EQ(stopped.output, "Quillmark Worker is not running\nPaired with alpha.example\n");
  EXPECT_EQ(home.logText(), logBefore) << "asking wrote to the log";
}

}  // namespace
}  // namespace qm::e2e
