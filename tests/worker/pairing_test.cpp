/*
 * Runs the pairing loop on a second thread against a local cloud and checks what it leaves on the
 * page, in the log, in the code slot and in the saved config. A test first arranges failures at
 * the cloud, then calls startPairing, waits for a code with shownCode, claims or breaks that code,
 * and ends with result, which joins the thread. The test and the loop share the slot, the page,
 * the log file and the stop context. Store links and the opening of a browser are checked at the
 * end, partly without a loop.
 */
#include "worker/pairing.h"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "build_config.h"
#include "devicepair/closed_port.h"
#include "local_cloud.h"
#include "trayui/recording_page.h"
#include "trayui/script.h"

namespace qm::worker {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

constexpr const char* kPublicKey =
    "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQDAPRNipz3pR7pjCvX1V2hXk03bmX/Vmr7DkPpjAoSzzH6falMD/qhQ/Z67qkvWqAgYvizki"
    "fWghsdbTGlmall4FCXHlwmplNY1/IN3h1Ny92acQrZ8fnikwz7AQocEW9N79OjiUMt6Z3voIFAKFnRnRU9td5m1KZ6B13YYHPkBiwIDAQAB";
// The tests compare whole page scripts, so both texts must match the worker's wording exactly.
// This one follows a start that failed; kWaitFailed follows a wait that ended without a claim.
constexpr const char* kStartFailed = "Couldn't reach Quillmark. Check your internet connection and try again.";
constexpr const char* kWaitFailed = "That didn't complete. The code may have expired -- getting a new one.";

// The predicate runs before the clock is checked, so it is tried at least once, and a success
// found just after the deadline still counts. The total time can exceed the limit by one sleep and
// one predicate run.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

using trayui::test::RecordingPage;

// Builds the expected script with the same quoting helpers from trayui, so a comparison does not
// depend on how special characters are escaped.
std::string call(std::string_view function, const std::string& text) {
  return trayui::jsCall(function, {trayui::jsQuote(text)});
}

// Waits short enough for a test, and a fixed host name that the cloud's list of codes can be
// checked against.
PairingSettings quick() {
  return PairingSettings{.startRetryWait = 50ms, .pollInterval = 20ms, .hostName = [] {
                           return Result<std::string>("front-desk");
                         }};
}

// The pairing loop on a task of its own against the local cloud, with the
// settings folders, the log and the window of the test's own.
class PairingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep the folders of tests running side by side apart.
    root_ = fs::temp_directory_path() / ("qm-pairing-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A folder left by an earlier run that had the same process id would bring in an old log and
    // config, so it goes first.
    fs::remove_all(root_);
    fs::create_directories(root_);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (root_ / "state").c_str(), 1);
    configPath_ = (root_ / "config.json").string();
    logPath_ = (root_ / "worker.log").string();
    // Attached before a loop starts, because shownCode finds out from the log that a code is
    // waiting.
    ASSERT_TRUE(log::attachFile(logPath_));
    bridge_.setWindow(&page_, 1);
    // claim names this shop, so it has to be registered before a code can be claimed for it.
    cloud_.admin("POST", "/shops", {{"domain", "alpha.example"}, {"name", "Alpha Shop"}});
  }

  void TearDown() override {
    // Cancelling comes before the join, since a loop that is still waiting for a claim would
    // otherwise keep the join blocked. After result the thread is no longer joinable and the join
    // is skipped.
    stop_.cancel();
    if (runner_.joinable()) runner_.join();
    fs::remove_all(root_);
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(cloud_.port()); }

  // Replaces any stop context in the given settings with the fixture's own, so that result and
  // TearDown can end the loop. The thread reads configPath_ and config_ through this, so a test
  // that wants another path must set it before this call.
  void startPairing(config::ConfigData data, PairingSettings settings) {
    settings.stop = stop_;
    config_ = std::make_unique<config::Config>(std::move(data));
    runner_ = std::thread([this, settings = std::move(settings)] {
      Pairing pairing(bridge_, slot_, settings);
      done_.set_value(pairing.pairViaDeviceCode(*config_, configPath_, kPublicKey));
    });
  }

  // May be called once per test, because a promise hands out its future only once. On a timeout
  // the test is marked as failed and the loop cancelled, but the thread is still joined.
  Status result() {
    auto f = done_.get_future();
    if (f.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "pairing did not end";
      stop_.cancel();
    }
    // Joining before the status is returned lets the caller read config_, page_ and the log with
    // no loop still changing them.
    runner_.join();
    return f.get();
  }

  json::array codes() {
    json::value v = cloud_.admin("GET", "/device-codes");
    return v.at("codes").as_array();
  }

  // The code of the nth start (from 1) once it is on the waiting screen.
  std::string shownCode(std::size_t n) {
    std::string code;
    // The cloud lists a code before the loop has shown it, so the log line and the slot must agree
    // as well. With two codes listed and n = 2, the entry at index 1 is the one waited for.
    EXPECT_TRUE(eventually([&] {
      auto list = codes();
      if (list.size() < n) return false;
      code = std::string(list[n - 1].at("deviceCode").as_string());
      return logText().find("Pairing code: " + code + " -- waiting") != std::string::npos &&
             slot_.get() == code;
    })) << "no code #" << n;
    return code;
  }

  json::value claim(const std::string& code) {
    return cloud_.admin("POST", "/device/claim", {{"deviceCode", code}, {"shop", "alpha.example"}});
  }

  std::string logText() const {
    std::ifstream in(logPath_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::size_t logCount(const std::string& needle) const {
    const std::string text = logText();
    std::size_t n = 0;
    // The search resumes one character after each match, so overlapping matches count too: "aa" is
    // found twice in "aaa".
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }

  void expectANewCodeAtOnceAfter(const std::function<void(const std::string&)>& endWait, const std::string& logged);

  fs::path root_;
  std::string configPath_, logPath_;
  LocalCloud cloud_;
  RecordingPage page_;
  trayui::Bridge bridge_{std::chrono::system_clock::now()};
  DeviceCodeSlot slot_;
  // Shared by startPairing, result, TearDown and the tests that end the loop themselves.
  Context stop_ = withCancel(background());
  std::unique_ptr<config::Config> config_;
  // Set by the thread as its last step, with the status that result hands back.
  std::promise<Status> done_;
  std::thread runner_;
};

// The normal path from start to saved identity. The config begins with an old pairing key to show
// that a successful pairing empties it.
TEST_F(PairingTest, aClaimedCodeIsShownLoggedAndSavedAsTheIdentity) {
  startPairing({.PairingKey = "pk-stale", .CloudHTTPURL = base()}, quick());
  const std::string code = shownCode(1);
  EXPECT_EQ(codes()[0].at("hostname").as_string(), "front-desk");
  json::value worker = claim(code);
  ASSERT_TRUE(result());

  const std::int64_t workerId = worker.at("workerId").as_int64();
  EXPECT_NE(logText().find(fmt::format("paired as worker {} for alpha.example", workerId)), std::string::npos);
  EXPECT_EQ(page_.scripts(), (std::vector<std::string>{call("showPairingScreen", build::kVersion),
                                                        call("showWaitingScreen", code)}));

  // Loading the file again shows that the token can be recovered from its stored form, while the
  // raw text searched below must not contain it.
  auto saved = config::Load(configPath_);
  ASSERT_TRUE(saved) << saved.error().text();
  config::ConfigData data = (*saved)->Snapshot();
  EXPECT_EQ(data.ShopDomain, "alpha.example");
  EXPECT_EQ(data.WorkerID, workerId);
  EXPECT_EQ(data.ConnectionToken, worker.at("connectionToken").as_string());
  EXPECT_EQ(data.PairingKey, "");
  const std::string file = files::readAll(configPath_).value_or("");
  EXPECT_EQ(file.find("pk-stale"), std::string::npos) << file;
  EXPECT_EQ(file.find(std::string(worker.at("connectionToken").as_string())), std::string::npos)
      << "the token is stored sealed only";
}

// The first code's wait ends through endWait; a second code must follow with
// no pause, and be claimable.
void PairingTest::expectANewCodeAtOnceAfter(const std::function<void(const std::string&)>& endWait,
                                           const std::string& logged) {
  PairingSettings settings = quick();
  settings.startRetryWait = 30s;  // a loop that paused here would not show the second code in time
  // A host name that cannot be read must not stop the pairing; the cloud is told "Unknown PC"
  // instead.
  settings.hostName = [] { return Result<std::string>(std::unexpected(Error("no name"))); };
  startPairing({.CloudHTTPURL = base()}, settings);

  const std::string first = shownCode(1);
  endWait(first);
  const std::string second = shownCode(2);
  EXPECT_NE(first, second);
  // Exactly one failure is expected, so the second code's wait must not have failed as well.
  EXPECT_EQ(logCount(logged), 1u) << logText();
  for (const auto& entry : codes()) EXPECT_EQ(entry.at("hostname").as_string(), "Unknown PC");
  EXPECT_EQ(page_.scripts(), (std::vector<std::string>{
                                 call("showPairingScreen", build::kVersion), call("showWaitingScreen", first),
                                 call("showPairingError", kWaitFailed), call("showPairingScreen", build::kVersion),
                                 call("showWaitingScreen", second)}));
  claim(second);
  EXPECT_TRUE(result());
}

TEST_F(PairingTest, anExpiredCodeIsFollowedAtOnceByANewOne) {
  expectANewCodeAtOnceAfter(
      [&](const std::string& code) { cloud_.admin("POST", "/device/expire", {{"deviceCode", code}}); },
      "pairing wait failed: pairing code expired, unclaimed");
}

// A single failed poll ends the wait although the code itself has not expired, so the loop drops
// that code and asks for a new one.
TEST_F(PairingTest, aFailedPollIsFollowedAtOnceByANewCode) {
  expectANewCodeAtOnceAfter(
      [&](const std::string&) { cloud_.admin("POST", "/device/fail", {{"endpoint", "poll"}, {"status", 500}}); },
      "pairing wait failed: device/poll: unexpected status 500");
}

TEST_F(PairingTest, anUnreachableCloudIsAskedAgainAfterEveryPause) {
  const ClosedPort closed;
  startPairing({.CloudHTTPURL = closed.url()}, quick());
  const auto began = std::chrono::steady_clock::now();
  const std::string failed = "device pairing start failed: Post \"" + closed.url() + "/device/start\": ";
  // Four logged failures have three pauses between them, and 3 x 50 ms gives the 150 ms checked
  // below.
  ASSERT_TRUE(eventually([&] { return logCount(failed) >= 4; }))
      << logText();
  EXPECT_GE(std::chrono::steady_clock::now() - began, 150ms) << "three pauses of 50 ms at least";
  stop_.cancel();
  EXPECT_FALSE(result());

  auto scripts = page_.scripts();
  // Each failed attempt sends two scripts, the pairing screen and then the error, so four attempts
  // give at least eight.
  ASSERT_GE(scripts.size(), 8u);
  // Steps through whole pairs; a last script without a partner is left unchecked.
  for (std::size_t i = 0; i + 1 < scripts.size(); i += 2) {
    EXPECT_EQ(scripts[i], call("showPairingScreen", build::kVersion));
    EXPECT_EQ(scripts[i + 1], call("showPairingError", kStartFailed));
  }
  // No start succeeded, so no code was ever put in the slot.
  EXPECT_EQ(slot_.get(), "");
}

// The first two starts get a 503 and the third succeeds. The refused ones add no code to the
// cloud's list, so the third start's code is number 1.
TEST_F(PairingTest, aRefusedStartIsRetriedUntilACodeComes) {
  cloud_.admin("POST", "/device/fail", {{"endpoint", "start"}, {"status", 503}, {"count", 2}});
  startPairing({.CloudHTTPURL = base()}, quick());
  claim(shownCode(1));
  EXPECT_TRUE(result());
  EXPECT_EQ(logCount("device pairing start failed: device/start: unexpected status 503"), 2u) << logText();
}

TEST_F(PairingTest, aLifetimeTooLargeForTheClockStillPolls) {
  // Nanoseconds of this many seconds overflow; the wait must poll, not end at once.
  cloud_.admin("POST", "/device/fail",
               {{"endpoint", "start"},
                {"status", 200},
                {"body",
                 R"({"deviceCode":"HUGE-LIFE","pollToken":"unknown","expiresInSeconds":9223372036854775807})"}});
  // The prepared answer carries a poll token the cloud does not know, so the first poll gets a 404
  // and the loop starts again with a real code. That single 404 in the log proves that a poll took
  // place.
  startPairing({.CloudHTTPURL = base()}, quick());
  claim(shownCode(1));
  EXPECT_TRUE(result());
  EXPECT_EQ(logCount("pairing wait failed: device/poll: unexpected status 404"), 1u) << logText();
}

TEST_F(PairingTest, anIdentityThatCannotBeSavedIsTheError) {
  // The parent folder is never created, so the save fails after the claim has already succeeded.
  configPath_ = (root_ / "missing" / "config.json").string();
  startPairing({.CloudHTTPURL = base()}, quick());
  claim(shownCode(1));
  Status status = result();
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().text().starts_with("save config after pairing: ")) << status.error().text();
  EXPECT_TRUE(config_->IsPaired()) << "the identity stays set in memory";
  // The success line is logged only once the identity has been saved.
  EXPECT_EQ(logText().find("paired as worker"), std::string::npos);
}

// In the code, a space becomes a plus sign and é becomes its two UTF-8 bytes, %C3%A9, while ~._-
// stay as they are. An address containing "-development", even in its path, selects the
// development handle; "-develop" alone does not.
TEST(StoreLink, escapesTheCodeAndTakesTheHandleFromTheBuiltInAddress) {
  struct Case {
    std::string code, defaultUrl, link;
  };
  const Case cases[] = {
      {"ABCD-EF23", "https://cloud.quillmark.app", "https://admin.example/apps/quillmark?claim=ABCD-EF23"},
      {"A+B&C", "https://cloud.quillmark.app", "https://admin.example/apps/quillmark?claim=A%2BB%26C"},
      {"a b/é?=#%~._-", "https://cloud.quillmark.app",
       "https://admin.example/apps/quillmark?claim=a+b%2F%C3%A9%3F%3D%23%25~._-"},
      {"X", "https://quillmark-development.example", "https://admin.example/apps/quillmark-development?claim=X"},
      {"X", "http://127.0.0.1:1/cloud-development/", "https://admin.example/apps/quillmark-development?claim=X"},
      {"X", "https://quillmark-develop.example", "https://admin.example/apps/quillmark?claim=X"},
  };
  for (const Case& c : cases) EXPECT_EQ(storeLink(c.code, c.defaultUrl, "admin.example"), c.link) << c.code;
}

TEST_F(PairingTest, theStoreLinkCarriesTheShownCodeWhateverAddressIsConfigured) {
  std::vector<std::string> opened;
  auto open = [&](const std::string& url) -> Status {
    opened.push_back(url);
    return fail("no browser here");
  };
  // With an empty slot the call neither runs the opener nor logs anything.
  connectStoreFlow(slot_, open);
  EXPECT_TRUE(opened.empty()) << "nothing before the first code";
  EXPECT_EQ(logText(), "");

  // The configured address names a development cloud; only the built-in one picks the app.
  startPairing({.CloudHTTPURL = "http://qm-development@127.0.0.1:" + std::to_string(cloud_.port())}, quick());
  // The text before the @ is user information, so the address contains "-development" yet still
  // reaches the local cloud.
  const std::string code = shownCode(1);
  connectStoreFlow(slot_, open);
  // Checked without waiting, because the opener runs inside connectStoreFlow. Its error is logged
  // and does not disturb the pairing, which is claimed and completed below.
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], storeLink(code, build::kCloudHttpUrl, build::kShopAdminHost));
  EXPECT_NE(opened[0].find("/apps/quillmark?claim=" + code), std::string::npos) << opened[0];
  EXPECT_EQ(logCount("open pairing link failed: no browser here"), 1u);
  claim(code);
  EXPECT_TRUE(result());
}

// openBrowser against a stand-in opener first on PATH that records its arguments.
TEST_F(PairingTest, theBrowserGetsTheAddressAsOneArgumentWithoutAShell) {
  const fs::path bin = root_ / "bin";
  const fs::path record = root_ / "opened";
  fs::create_directories(bin);
  {
    // The inner scope closes the stream, so the script is completely written before it is run.
    std::ofstream script(bin / "xdg-open");
    // Records the argument count and then each argument on its own line. Writing to a .tmp file
    // and renaming it means that the record, once it exists, is complete.
    script << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > " << record.string() << ".tmp && mv " << record.string()
           << ".tmp " << record.string() << "\n";
  }
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const std::string oldPath = files::env("PATH");
  ::setenv("PATH", (bin.string() + ":" + oldPath).c_str(), 1);

  // A shell would split this at the semicolon and the ampersand and expand $HOME and the
  // backticks. A recorded count of 1 and the unchanged text show that none of that happened.
  const std::string url = "https://admin.example/apps/quillmark?claim=A%26B;touch $HOME/x&y=`id`";
  ASSERT_TRUE(openBrowser(url));
  EXPECT_TRUE(eventually([&] { return fs::exists(record); }));
  EXPECT_EQ(files::readAll(record.string()).value_or(""), "1\n" + url + "\n");

  ::setenv("PATH", (root_ / "empty").c_str(), 1);
  auto missing = openBrowser(url);
  ::setenv("PATH", oldPath.c_str(), 1);
  // The old PATH is restored before this check, because a failed ASSERT leaves the test at once.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), R"(exec: "xdg-open": executable file not found in $PATH)");
}

}  // namespace
}  // namespace qm::worker
