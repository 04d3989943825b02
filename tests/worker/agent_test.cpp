#include "worker/agent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include "worker/agent_fixture.h"

namespace qm::worker {
namespace {

TEST_F(AgentTest, storedIdentityResumesNeverHelloAndReportsPrintersAndAddresses) {
  auto data = paired();
  data.PairingKey = "pk-unused";
  data.HiddenPrinters = {"Labels", "office"};
  data.DownloadPaths = {{"Invoices", "/tmp/inv"}};
  startOnce(data);

  json::value printers = waitMessage("printers");
  auto first = cloud_.admin("GET", "/messages").at("messages").as_array().at(0);
  EXPECT_EQ(first.at("text").as_string(), R"({"connectionToken":"tok-7","type":"resume","workerId":7})");
  EXPECT_TRUE(messages("hello").empty());
  EXPECT_EQ(printers.at("printers"),
            json::parse(R"([{"name":"Office","hidden":false},{"name":"Labels","hidden":true}])"));
  EXPECT_EQ(printers.at("downloadPaths"), json::parse(R"(["Invoices"])"));
  EXPECT_EQ(printers.at("localIp4"), "127.0.0.1");
  EXPECT_EQ(printers.at("publicIp4"), "127.0.0.1");

  auto ui = bridge_.snapshot();
  EXPECT_EQ(ui.status, "Connected");
  EXPECT_EQ(ui.shopLabel, "Alpha Shop");
  EXPECT_EQ(ui.workerName, "Front desk");
  EXPECT_EQ(ui.printers, (std::vector<std::string>{"Office", "Labels"}));
  EXPECT_EQ(ui.localIPv4, "127.0.0.1");
  EXPECT_NE(logText().find("resumed as worker 7"), std::string::npos);
  EXPECT_NE(logText().find("reported 2 printer(s): [Office Labels]"), std::string::npos);
}

TEST_F(AgentTest, helloWithPairingKeySavesTheNewIdentityAndDropsTheKey) {
  cloud_.admin("POST", "/pairing-keys", {{"shop", "alpha.example"}, {"pairingKey", "pk-1"}});
  auto data = paired();
  data.WorkerID = 0;
  data.ConnectionToken.clear();
  data.PairingKey = "pk-1";
  startOnce(data);

  waitMessage("printers");
  auto hello = json::parse(messages("hello").at(0).at("text").as_string());
  EXPECT_EQ(hello.at("name"), "Quillmark Worker");
  EXPECT_EQ(hello.at("pairingKey"), "pk-1");
  EXPECT_EQ(hello.at("publicKey").as_string(), publicKey_);

  auto saved = config::Load(configPath_);
  ASSERT_TRUE(saved) << saved.error().text();
  auto id = (*saved)->GetIdentity();
  EXPECT_NE(id.workerId, 0);
  EXPECT_EQ(id.shopDomain, "alpha.example");
  EXPECT_EQ(id.pairingKey, "");
  EXPECT_EQ(id.connectionToken,
            cloud_.admin("GET", "/workers/" + std::to_string(id.workerId)).at("connectionToken").as_string());
  EXPECT_NE(logText().find("paired as worker " + std::to_string(id.workerId)), std::string::npos);
}

TEST_F(AgentTest, rejectionClearsTheIdentityAndTheNextUrlCarriesAnEmptyShop) {
  cloud_.admin("POST", "/switches", {{"rejectNextResume", true}});
  auto data = paired();
  data.AutoUpdate = true;
  startOnce(data);
  Status ended = waitEnded();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().text().rfind("rejected: ", 0), 0u) << ended.error().text();
  EXPECT_FALSE(cfg_->IsPaired());
  EXPECT_TRUE(cfg_->GetAutoUpdate());
  EXPECT_EQ(bridge_.snapshot().shopLabel, "");
  EXPECT_NE(logText().find(" - clearing credentials"), std::string::npos);

  Agent agent = makeAgent();
  Status again = agent.runOnce();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "not paired and no pairing key set");
  EXPECT_NE(logText().find("connecting to ws://127.0.0.1:" + std::to_string(cloud_.port()) + "/worker/connect?shop="),
            std::string::npos);
  auto conns = cloud_.admin("GET", "/connections").at("connections").as_array();
  ASSERT_EQ(conns.size(), 2u);
  EXPECT_EQ(conns[1].at("shop"), "");
}

TEST_F(AgentTest, unexpectedFirstReplyStillConnectsWithNoShopKey) {
  cloud_.admin("POST", "/switches", {{"nextHandshakeReply", R"({"type":"welcome","connectionToken":"secret-x"})"}});
  startOnce(paired());
  waitMessage("printers");
  EXPECT_EQ(bridge_.snapshot().status, "Connected");
  EXPECT_EQ(bridge_.snapshot().shopLabel, "alpha.example") << "no shop name: the shop domain is shown";
  cloud_.admin("POST", "/push", {{"text", R"({"type":"job","jobId":"j-1","printerName":"fail"})"}});
  json::value result = waitMessage("jobResult");
  EXPECT_EQ(result, json::parse(R"({"error":"no such printer","jobId":"j-1","success":false,"type":"jobResult"})"));
  ASSERT_EQ(jobShopKeys_.size(), 1u);
  EXPECT_EQ(jobShopKeys_[0], "");
  std::string log = logText();
  EXPECT_NE(log.find(R"(unexpected first reply: "{Type:welcome WorkerID:0 ConnectionToken: ShopPublicKey:)"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("secret-x"), std::string::npos) << "the token's value never reaches the log";
}

TEST_F(AgentTest, failedListingSendsNullPrinters) {
  printersFail_ = "Get-Printer: no spooler";
  startOnce(paired());
  json::value printers = waitMessage("printers");
  EXPECT_TRUE(printers.at("printers").is_null());
  EXPECT_NE(logText().find("printer enumeration failed: Get-Printer: no spooler"), std::string::npos);
  EXPECT_TRUE(bridge_.snapshot().printers.empty());
}

TEST_F(AgentTest, refreshesRaisedDuringALongJobCollapseIntoOneReport) {
  // The first refresh holds the background loop inside its listing while
  // the next raises arrive, so they find one already pending.
  std::promise<void> release;
  auto released = release.get_future().share();
  hooks_.buildPrinterReport = [list = hooks_.buildPrinterReport, released, this](const config::Config& cfg) {
    auto report = list(cfg);
    if (listings_ == 2) released.wait();
    return report;
  };
  jobDelay_ = 1500ms;
  startOnce(paired());
  waitMessage("printers");
  cloud_.admin("POST", "/push", {{"text", R"({"type":"job","jobId":"slow","printerName":"Office"})"}});
  printerRefreshSignal.raise();
  const bool held = eventuallyTrue([&] { return listings_ == 2; });
  for (int i = 0; i < 3; ++i) printerRefreshSignal.raise();
  release.set_value();
  ASSERT_TRUE(held);
  waitMessage("jobResult");
  waitMessage("printers", 3);
  // A pending refresh is taken before a statistics request, and both travel
  // the same connection in order: once the request is in, no report is left.
  requestStatsRefresh();
  waitMessage("requestStats");
  EXPECT_EQ(messages("printers").size(), 3u);
  EXPECT_GE(cloud_.admin("GET", "/connections").at("connections").at(0).at("pings").as_int64(), 1);
}

TEST_F(AgentTest, statisticsAreRequestedAndShown) {
  cloud_.admin("POST", "/stats", {{"shop", "alpha.example"}, {"workflowCount", 12}, {"printedToday", -1}});
  startOnce(paired());
  waitMessage("printers");
  requestStatsRefresh();
  waitMessage("requestStats");
  ASSERT_TRUE(eventuallyTrue([&] { return bridge_.snapshot().workflowCount == 12; }));
  EXPECT_EQ(bridge_.snapshot().printedToday, -1);
}

TEST_F(AgentTest, scrubRequestNotifiesTheCloudAndEndsTheBackgroundLoop) {
  startOnce(paired());
  waitMessage("printers");
  scrubRequestSignal.raise();
  waitMessage("scrub");
  auto done = [&] {
    for (int i = 0; i < 100; ++i) {
      if (scrubDoneSignal.tryTake()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };
  EXPECT_TRUE(done());
  EXPECT_NE(logText().find("scrub: cloud notified, worker row deleted"), std::string::npos);
  // No more pings or refreshes on this connection; the message loop goes on.
  auto pings = cloud_.admin("GET", "/connections").at("connections").at(0).at("pings").as_int64();
  printerRefreshSignal.raise();
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(cloud_.admin("GET", "/connections").at("connections").at(0).at("pings").as_int64(), pings);
  EXPECT_EQ(messages("printers").size(), 1u);
  EXPECT_TRUE(printerRefreshSignal.tryTake()) << "the raise waits for the next connection";
}

struct EndingCase {
  const char* name;
  const char* path;
  const char* body;
  const char* errorPrefix;
};

void PrintTo(const EndingCase& c, std::ostream* os) { *os << c.name; }

class AgentConnectionEnds : public AgentTest, public ::testing::WithParamInterface<EndingCase> {};

TEST_P(AgentConnectionEnds, whenTheCloudMisbehaves) {
  startOnce(paired());
  waitMessage("printers");
  cloud_.admin("POST", GetParam().path, json::parse(GetParam().body));
  Status ended = waitEnded();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().text().rfind(GetParam().errorPrefix, 0), 0u) << ended.error().text();
}

INSTANTIATE_TEST_SUITE_P(Cases, AgentConnectionEnds,
                         ::testing::Values(EndingCase{"quotedWorkerId", "/malformed", R"({"kind":"quotedWorkerId"})",
                                                      "parse server message: "},
                                           EndingCase{"notJson", "/malformed", R"({"kind":"notJson"})",
                                                      "parse server message: "},
                                           EndingCase{"drop", "/drop", "{}", ""}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST_F(AgentTest, oversizeMessageIsRefusedWithStatus1009) {
  startOnce(paired());
  waitMessage("printers");
  cloud_.admin("POST", "/oversize", {{"bytes", 67108865}});
  (void)waitEnded();
  auto conn = waitForAdmin(cloud_, "/connections", [](const json::value& v) {
    return !v.at("connections").at(0).at("open").as_bool();
  });
  EXPECT_EQ(conn.at("connections").at(0).at("closeCode"), 1009);
}

TEST_F(AgentTest, reconnectsAfterTheWaitAndLogsTheLoss) {
  // runAgent never returns, so everything it holds outlives the test.
  auto* cfg = new config::Config(paired());
  auto* bridge = new trayui::Bridge(std::chrono::system_clock::now());
  AgentHooks hooks{.buildPrinterReport = [](const config::Config&) -> Result<printers::Report> { return printers::Report{}; },
                   .handleJob = {}};
  const std::string echo = "http://127.0.0.1:" + std::to_string(cloud_.port()) + "/echo/ip";
  auto* agent = new Agent(*cfg, configPath_, publicKey_, suiteKeyPair(), *bridge, hooks,
                          ProbeSettings{"127.0.0.1:9", "[::1]:9", echo, echo}, AgentTiming{.reconnectWait = 200ms});
  std::thread([agent] { agent->runAgent(); }).detach();
  waitMessage("printers");
  cloud_.admin("POST", "/drop", json::object{});
  waitMessage("printers", 2);
  std::string log = logText();
  EXPECT_NE(log.find(" - reconnecting in 200ms"), std::string::npos) << log;
  EXPECT_TRUE(eventuallyTrue([&] { return bridge->snapshot().status == "Connected"; }));
  EXPECT_EQ(messages("resume").size(), 2u);
}

TEST(DescribeMessage, logsAtMostTheFirst200BytesQuoted) {
  wsclient::ServerMessage forged;
  forged.Type = "note";
  forged.Message = "ok\n2024-05-01 12:00:00 job j1: printed";
  wsclient::ServerMessage huge;
  huge.Type = "padding";
  huge.Ciphertext = std::string(std::size_t{64} << 20, 'x');
  wsclient::ServerMessage wide;
  wide.Type = "x";
  // The 200th byte falls inside a three-byte character.
  wide.Name = std::string(133, 'n') + "\xe2\x82\xac";
  const std::string head = "{Type:x WorkerID:0 ConnectionToken: ShopPublicKey: PublicIP: Name:";
  const std::string hugeHead =
      "{Type:padding WorkerID:0 ConnectionToken: ShopPublicKey: PublicIP: Name: ShopName: Message: JobID: "
      "PrinterName: SavePath: SaveName: EncryptedKey: IV: Ciphertext:";
  const struct {
    const wsclient::ServerMessage& message;
    std::string want;
  } cases[] = {
      {forged,
       R"("{Type:note WorkerID:0 ConnectionToken: ShopPublicKey: PublicIP: Name: ShopName: Message:ok\n2024-05-01 )"
       R"(12:00:00 job j1: printed JobID: PrinterName: SavePath: SaveName: EncryptedKey: IV: Ciphertext: Sig"...)"},
      {huge, "\"" + hugeHead + std::string(200 - hugeHead.size(), 'x') + "\"..."},
      {wide, "\"" + head + std::string(133, 'n') + "\"..."},
  };
  for (const auto& c : cases) EXPECT_EQ(describeMessage(c.message), c.want);
}

TEST_F(AgentTest, aCloudThatStopsAnsweringIsLeftAfterThePongLimit) {
  pongLimit_ = 500ms;
  startOnce(paired());
  waitMessage("printers");
  cloud_.admin("POST", "/stall", json::object{});
  Status ended = waitEnded();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().text(), "ping: no answer in 0.5 s");
  const auto connection = cloud_.admin("GET", "/connections").at("connections").at(0);
  EXPECT_TRUE(connection.at("open").as_bool()) << "the cloud never closed its side";
}

// Bytes the worker has sent to the cloud's port that are still waiting in its
// socket: what a write blocked by a peer that stopped reading leaves there.
std::size_t unsentToPort(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  std::size_t most = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    if (std::stoul(remote.substr(remote.find(':') + 1), nullptr, 16) != port) continue;
    most = std::max<std::size_t>(most, std::stoul(queues.substr(0, queues.find(':')), nullptr, 16));
  }
  return most;
}

TEST_F(AgentTest, aJobResultThatCannotLeaveInTimeEndsTheConnection) {
  // The job's handler stalls the cloud and has the background loop start a
  // printers message too large for the socket buffers, so the result waits
  // behind a write that never finishes. No ping may hold the loop up.
  pingInterval_ = 1h;
  std::atomic<bool> huge{false};
  hooks_.buildPrinterReport = [list = hooks_.buildPrinterReport, &huge](const config::Config& cfg) {
    auto report = list(cfg);
    if (huge) report->printers.push_back({std::string(std::size_t{32} << 20, 'p'), false});
    return report;
  };
  hooks_.handleJob = [&](const std::string&, const keys::KeyPair&, config::Config&, wsclient::ServerMessage&) {
    cloud_.admin("POST", "/stall", json::object{});
    huge = true;
    printerRefreshSignal.raise();
    for (int i = 0; i < 1500 && unsentToPort(cloud_.port()) < (64 << 10); ++i) std::this_thread::sleep_for(20ms);
    return JobResult{true};
  };
  startOnce(paired());
  waitMessage("printers");
  cloud_.admin("POST", "/push", {{"text", R"({"type":"job","jobId":"j-late"})"}});
  Status ended = waitEnded();
  ASSERT_FALSE(ended);
  EXPECT_TRUE(isDeadlineExceeded(ended.error())) << ended.error().text();
  EXPECT_NE(logText().find("job j-late: failed to send result ack to cloud: context deadline exceeded"),
            std::string::npos);
}

TEST_F(AgentTest, theWaitBeforeTheNextConnectionStartsWhenTheConnectionEnds) {
  std::promise<void> release;
  auto released = release.get_future().share();
  hooks_.buildPrinterReport = [list = hooks_.buildPrinterReport, released, this](const config::Config& cfg) {
    auto report = list(cfg);
    if (listings_ == 2) released.wait();
    return report;
  };
  startOnce(paired());
  waitMessage("printers");
  printerRefreshSignal.raise();
  ASSERT_TRUE(eventuallyTrue([&] { return listings_ == 2; }));
  cloud_.admin("POST", "/drop", json::object{});
  auto ended = ended_.get_future();
  // The refresh's listing is still under way.
  EXPECT_EQ(ended.wait_for(5s), std::future_status::ready);
  release.set_value();
  runner_.join();
  EXPECT_FALSE(ended.get());
  EXPECT_EQ(messages("printers").size(), 1u) << "the old connection's listing is dropped";
  EXPECT_EQ(logText().find("printer refresh:"), std::string::npos) << logText();
}

}  // namespace
}  // namespace qm::worker
