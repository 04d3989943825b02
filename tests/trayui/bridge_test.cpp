#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "trayui/bridge.h"
#include "trayui/script.h"

namespace qm::trayui {
namespace {

// Queues posted tasks like a window thread would and records what the
// tasks evaluate once they are run.
class RecordingHost : public PageHost {
 public:
  void post(std::function<void()> task) override {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
  }
  void evalScript(const std::string& script) override { scripts_.push_back(script); }

  std::vector<std::string> runPosted() {
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lock(mu_);
        if (tasks_.empty()) break;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
    return std::exchange(scripts_, {});
  }
  size_t pending() {
    std::lock_guard lock(mu_);
    return tasks_.size();
  }

 private:
  std::mutex mu_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::string> scripts_;
};

using Scripts = std::vector<std::string>;

Bridge freshBridge() { return Bridge(std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123))); }

TEST(Bridge, settersBeforeAnyWindowStoreAndTheFirstPushCarriesEverything) {
  Bridge b = freshBridge();
  b.setInitialWorkerName("front-desk");
  b.SetStatus("Connected");
  b.SetLastJob("Job 7: printed by \"Office\"");
  b.SetShopInfo("Demo Shop");
  b.SetWorkerName("");  // ignored: keeps the host name
  b.SetPrinters({"A", "B"}, {});
  b.SetNetworkInfo("192.168.1.4", "", "203.0.113.9", "");
  b.SetStats(-3, 12);
  b.ShowPairingError("never remembered");

  RecordingHost host;
  b.pushCurrentState(host);
  EXPECT_EQ(host.pending(), 1u) << "the whole state goes in one task";
  EXPECT_EQ(host.runPosted(), (Scripts{
                                  R"(setHostname("front-desk"))",
                                  R"(setStatus("Connected"))",
                                  R"(setLastJob("Job 7: printed by \"Office\""))",
                                  R"(setShop("Demo Shop"))",
                                  R"(setPrinters(["A","B"], []))",
                                  R"(setNetworkInfo("192.168.1.4", "", "203.0.113.9", ""))",
                                  R"(setStats(-3, 12))",
                                  R"(setUptimeStart(1700000000123))",
                              }));
  b.pushCurrentState(host);
  EXPECT_EQ(host.runPosted().back(), "setUptimeStart(1700000000123)");
}

TEST(Bridge, initialStatusIsStarting) {
  Bridge b = freshBridge();
  RecordingHost host;
  b.pushCurrentState(host);
  EXPECT_EQ(host.runPosted()[1], "setStatus(\"Starting\u2026\")");
}

TEST(Bridge, eachChangeBecomesOneCallOnceTheWindowExists) {
  Bridge b = freshBridge();
  RecordingHost host;
  b.setWindow(&host, 42);
  EXPECT_EQ(b.WindowHandle(), 42u);
  b.SetShopInfo("");
  b.SetLastJob("Job 8: sent to \"P\"");
  b.SetWorkerName("");
  b.SetPrinters({}, {});
  b.ShowPrinterPropertiesResult("P", false, "");
  b.ShowPrinterSettingsResult(7, std::nullopt, "");
  b.ShowPrinterSettingsResult(8, std::vector<boost::json::object>{}, "");
  b.ShowPrinterSettingsResult(
      9, std::vector<boost::json::object>{{{"name", "P<1>"}, {"hidden", true}, {"hasCustomProfile", false}}}, "");
  b.ShowWaitingScreen("ABCD-1234");
  b.ShowUpdateResult("Up to date");
  b.ShowFolderPicked("");
  EXPECT_EQ(host.runPosted(),
            (Scripts{
                R"(setShop(""))",
                R"(setLastJob("Job 8: sent to \"P\""))",
                R"(setPrinters([], []))",
                R"(showPrinterPropertiesResult("P", false, ""))",
                R"(setPrinterSettingsResult(7, null, ""))",
                R"(setPrinterSettingsResult(8, [], ""))",
                R"(setPrinterSettingsResult(9, [{"hasCustomProfile":false,"hidden":true,"name":"P\u003c1\u003e"}], ""))",
                R"(showWaitingScreen("ABCD-1234"))",
                R"(showUpdateResult("Up to date"))",
                R"(showFolderPicked(""))",
            }));
}

TEST(Bridge, withoutAWindowShowsAreDroppedAndHandleIsZero) {
  Bridge b = freshBridge();
  int opened = 0;
  b.setOpenSettingsWindow([&] { ++opened; });
  b.ShowPairingScreen("0.8.9");
  EXPECT_EQ(b.WindowHandle(), 0u);
  EXPECT_EQ(opened, 1);

  RecordingHost host;
  b.setWindow(&host, 1);
  EXPECT_EQ(host.runPosted(), Scripts{}) << "nothing shown before the window is remembered";
  b.ShowPairingScreen("0.8.9");
  EXPECT_EQ(opened, 2);
  EXPECT_EQ(host.runPosted(), Scripts{R"(showPairingScreen("0.8.9"))"});
}

// A window without the page shows the code itself, so the bridge keeps it
// exactly while the waiting screen would be up.
TEST(Bridge, keepsThePairingCodeOnlyWhilePairingWaits) {
  struct Step {
    std::function<void(Bridge&)> act;
    std::string code;
  };
  const std::vector<Step> steps = {
      {[](Bridge& b) { b.ShowWaitingScreen("ABCD-1234"); }, "ABCD-1234"},
      {[](Bridge& b) { b.SetShopInfo(""); }, "ABCD-1234"},
      {[](Bridge& b) { b.SetShopInfo("Demo Shop"); }, ""},
      {[](Bridge& b) { b.ShowWaitingScreen("WXYZ-0001"); }, "WXYZ-0001"},
      {[](Bridge& b) { b.ShowPairingError("Could not reach the cloud"); }, ""},
      {[](Bridge& b) { b.ShowWaitingScreen("WXYZ-0002"); }, "WXYZ-0002"},
      {[](Bridge& b) { b.ShowPairingScreen("0.8.9"); }, ""},
  };
  Bridge b = freshBridge();
  for (std::size_t i = 0; i < steps.size(); ++i) {
    steps[i].act(b);
    EXPECT_EQ(b.snapshot().pairingCode, steps[i].code) << "after step " << i;
  }
}

TEST(Bridge, callsFromOneThreadArriveInOrderWhileOthersRaceSafely) {
  Bridge b = freshBridge();
  RecordingHost host;
  b.setWindow(&host, 1);
  std::thread other([&] {
    for (int i = 0; i < 200; ++i) b.SetStats(i, i);
  });
  for (int i = 0; i < 200; ++i) b.SetStatus(std::to_string(i));
  other.join();
  std::vector<std::string> statuses;
  for (auto& s : host.runPosted()) {
    if (s.rfind("setStatus", 0) == 0) statuses.push_back(s);
  }
  ASSERT_EQ(statuses.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(statuses[static_cast<size_t>(i)], "setStatus(\"" + std::to_string(i) + "\")");
}

TEST(Script, textsAreAlwaysSafeStringLiterals) {
  struct Case {
    std::string in;
    std::string out;
  };
  for (const auto& c : {
           Case{"plain", R"("plain")"},
           Case{"say \"hi\"", R"("say \"hi\"")"},
           Case{"C:\\path", R"("C:\\path")"},
           Case{"line1\nline2\r\t", R"("line1\nline2\r\t")"},
           Case{"</script><b>&", R"("\u003c/script\u003e\u003cb\u003e\u0026")"},
           Case{"a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
           Case{std::string("nul\0x", 5), R"("nul\u0000x")"},
           Case{"bad\xff\xfe", R"("bad\ufffd\ufffd")"},
           Case{"caf\u00e9 \U0001F600", "\"caf\u00e9 \U0001F600\""},
       }) {
    EXPECT_EQ(jsQuote(c.in), c.out);
  }
  EXPECT_EQ(jsStringArray({"a\"b", "<"}), R"(["a\"b","\u003c"])");
  EXPECT_EQ(jsInt64(-9223372036854775807 - 1), "-9223372036854775808");
}

}  // namespace
}  // namespace qm::trayui
