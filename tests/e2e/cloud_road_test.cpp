// The worker binary against the local cloud: pairing by key, resuming,
// printing sealed jobs on the private CUPS, print profiles and their undoing.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include <boost/json/serialize.hpp>

#include "base/base64.h"
#include "cloud_fixture.h"
#include "printers/cups_rig.h"

namespace qm::e2e {
namespace {

using std::chrono::seconds;

class CloudRoad : public CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    cloud.admin({"add-pairing-key", kShop, "pk-road", "--name", "Front desk"});
    ::mkdir(inHome("Invoices").c_str(), 0700);
    documentDir_ = home.root() + "/documents";
    ::mkdir(documentDir_.c_str(), 0700);
  }

  // Starts the worker with a pairing key and waits for its first report.
  std::unique_ptr<WorkerProcess> startPaired(const std::string& extraMembers = {},
                                             std::map<std::string, std::string> extraEnv = {}) {
    writeConfig(R"("shopDomain":"alpha.example","pairingKey":"pk-road","downloadPaths":[{"name":"Invoices","path":")" +
                inHome("Invoices") + R"("}])" + (extraMembers.empty() ? "" : "," + extraMembers));
    auto worker = startWorker(std::move(extraEnv));
    auto report = waitMessage("printers");
    EXPECT_NE(textOf(report, "text"), "") << worker->stderrText();
    workerId_ = std::to_string(report.at("workerId").as_int64());
    return worker;
  }

  // Sends a document as a job and waits for its acknowledgement.
  boost::json::value sendJob(const std::string& pdf, const std::string& printer,
                             std::vector<std::string> extra = {}) {
    static int counter = 0;
    const std::string jobId = "road-" + std::to_string(++counter);
    const std::string file = documentDir_ + "/" + jobId + ".pdf";
    testrig::writeFile(file, pdf);
    std::vector<std::string> args{"send-job", workerId_, "--file", file, "--printer-name", printer, "--job-id", jobId};
    args.insert(args.end(), extra.begin(), extra.end());
    cloud.admin(args);
    auto job = cloud.admin({"wait-job", jobId, "--timeout", "90"});
    return job.is_object() ? job.at("result") : boost::json::value{};
  }

  // A stand-in `lp` first on the worker's PATH that never finishes, so a
  // print stays in progress; the environment to start the worker with.
  std::map<std::string, std::string> holdPrintsOpen() {
    const std::string bin = home.root() + "/bin";
    ::mkdir(bin.c_str(), 0700);
    std::ofstream(bin + "/lp") << "#!/bin/sh\necho $$ > \"$QM_E2E_LP_STARTED.tmp\"\n"
                                  "mv \"$QM_E2E_LP_STARTED.tmp\" \"$QM_E2E_LP_STARTED\"\nexec sleep 120\n";
    ::chmod((bin + "/lp").c_str(), 0700);
    return {{"PATH", bin + ":" + std::getenv("PATH")}, {"QM_E2E_LP_STARTED", lpStarted()}};
  }
  bool printHeldOpen() const {
    return eventually([&] { return !readFile(lpStarted()).empty(); }, seconds(60));
  }
  // Ends the stand-in's process, if it runs.
  void endHeldPrint() const {
    if (const auto pid = readFile(lpStarted()); !pid.empty()) ::kill(std::stoi(pid), SIGKILL);
    ::unlink(lpStarted().c_str());
  }
  void TearDown() override {
    endHeldPrint();
    CloudTest::TearDown();
  }

  std::string documentDir_;
  std::string workerId_;

 private:
  [[nodiscard]] std::string lpStarted() const { return home.root() + "/lp-started"; }
};

TEST_F(CloudRoad, pairsByKeyReportsItsPrintersAndResumesAfterARestart) {
  auto worker = startPaired();
  auto saved = savedConfig();
  EXPECT_EQ(std::to_string(saved.at("workerId").as_int64()), workerId_);
  EXPECT_NE(textOf(saved, "connectionTokenEncrypted"), "");
  EXPECT_FALSE(saved.as_object().contains("pairingKey"));
  EXPECT_FALSE(saved.as_object().contains("connectionToken"));
  auto report = cloud.admin({"worker", workerId_}).at("printers");
  const std::string names = boost::json::serialize(report);
  EXPECT_NE(names.find(testrig::printer()), std::string::npos) << names;
  EXPECT_NE(names.find(testrig::rawPrinter()), std::string::npos) << names;

  worker->terminate();
  ASSERT_EQ(worker->waitExit(seconds(15)), 0) << worker->stderrText();
  const auto last = lastSeq();
  worker = startWorker();
  auto resumed = waitMessage("resume", last);
  EXPECT_EQ(std::to_string(resumed.at("workerId").as_int64()), workerId_);
  waitMessage("printers", resumed.at("seq").as_int64());
  const auto types = messageTypes();
  EXPECT_EQ(std::count(types.begin(), types.end(), "hello"), 1);
}

TEST_F(CloudRoad, aSealedJobIsPrintedByteForByteSavedAndAcknowledged) {
  auto worker = startPaired();
  Spool spool;
  const std::string pdf = document("order 1001");
  auto result = sendJob(pdf, testrig::rawPrinter(), {"--save-path", "Invoices", "--save-name", "Order 1001"});
  ASSERT_TRUE(result.is_object()) << worker->stderrText();
  EXPECT_EQ(result.at("success"), true) << boost::json::serialize(result);

  auto printed = spool.waitForNew(&pdf);
  EXPECT_TRUE(printed) << "the virtual printer never received the document";
  EXPECT_EQ(readFile(inHome("Invoices/Order 1001.pdf")), pdf);
  struct stat st{};
  EXPECT_NE(::stat((home.dataDir() + "/last-job.pdf").c_str(), &st), 0) << "the decrypted scratch file is left";
}

TEST_F(CloudRoad, refusedJobsGiveTheirReasonAndPrintNothing) {
  const struct {
    const char* shopKey;  // set before the worker connects
    const char* tamper;
    const char* error;
  } cases[] = {
      {"p256", "ciphertext", "verify/decrypt failed: signature verification failed: invalid signature"},
      {"p256", "shortSignature",
       "verify/decrypt failed: signature verification failed: unexpected signature length 63, want 64"},
      {"p384", "none", "verify/decrypt failed: signature verification failed: unexpected curve"},
      {"missing", "none", "no shop public key available"},
  };
  Spool spool;
  auto worker = startPaired();
  std::string connectedWith = "p256";
  for (const auto& c : cases) {
    if (connectedWith != c.shopKey) {
      // The shop's key comes with the connection's first reply.
      cloud.admin({"set-switches", "--shop", kShop, "--shop-key", c.shopKey});
      const auto since = lastSeq();
      cloud.admin({"drop", "--shop", kShop});
      waitMessage("printers", waitMessage("resume", since).at("seq").as_int64());
      connectedWith = c.shopKey;
    }
    auto result = sendJob(document(c.tamper), testrig::rawPrinter(), {"--tamper", c.tamper});
    ASSERT_TRUE(result.is_object()) << c.tamper << ": " << worker->stderrText();
    EXPECT_EQ(result.at("success"), false) << c.shopKey << "/" << c.tamper;
    EXPECT_EQ(textOf(result.at("message"), "error"), c.error) << c.shopKey << "/" << c.tamper;
  }
  EXPECT_EQ(spool.newJobs(), 0u);
}

TEST_F(CloudRoad, keepsItsSecretsAndDocumentsOwnerOnlyWhileAJobPrints) {
  // With no umask to help, every mode below is the worker's own choice
  // (config.json starts out world-writable and is replaced at pairing).
  const struct NoUmask {
    mode_t old = ::umask(0);
    ~NoUmask() { ::umask(old); }
  } noUmask;
  auto worker = startPaired({}, holdPrintsOpen());
  cloud.admin({"send-job", workerId_, "--document", base64::encode(document("private")), "--printer-name",
               testrig::rawPrinter(), "--save-path", "Invoices", "--save-name", "Private", "--job-id", "private"});
  ASSERT_TRUE(printHeldOpen()) << worker->stderrText();
  const struct {
    std::string path;
    mode_t mode;
  } cases[] = {
      {home.dataDir(), 0700},
      {home.dataDir() + "/config.json", 0600},
      {home.dataDir() + "/worker.key", 0600},
      {home.dataDir() + "/last-job.pdf", 0600},
      {inHome("Invoices/Private.pdf"), 0600},
  };
  for (const auto& c : cases) {
    struct stat st{};
    ASSERT_EQ(::stat(c.path.c_str(), &st), 0) << c.path;
    EXPECT_EQ(st.st_mode & 07777, c.mode) << c.path;
  }
}

// The byte form the worker keeps print profiles in on CUPS.
std::string profileBlock(const std::map<std::string, std::string>& options) {
  std::string block = "QMPO\x01";
  auto put = [&](const std::string& s) {
    const auto n = static_cast<std::uint32_t>(s.size());
    for (int shift = 0; shift < 32; shift += 8) block.push_back(static_cast<char>((n >> shift) & 0xff));
    block += s;
  };
  for (const auto& [name, value] : options) {
    put(name);
    put(value);
  }
  return block;
}

std::string duplexA4Profile() {
  return R"("printerPrintProfiles":{")" + testrig::printer() + R"(":")" +
         base64::encode(profileBlock({{"media", "iso_a4_210x297mm"}, {"sides", "two-sided-long-edge"}})) + R"("})";
}

class ProfileRoad : public CloudRoad {
 protected:
  void SetUp() override {
    CloudRoad::SetUp();
    // The user's own default for the queue, written as CUPS keeps it.
    ::mkdir(inHome(".cups").c_str(), 0700);
    testrig::writeFile(inHome(".cups/lpoptions"), "Dest " + testrig::printer() + " media=na_letter_8.5x11in\n");
    before_ = lpoptions(testrig::printer());
  }

  std::string before_;
};

TEST_F(ProfileRoad, theProfileGovernsThePrintAndTheDefaultsComeBack) {
  auto worker = startPaired(duplexA4Profile());
  Spool spool;
  auto result = sendJob(document("with profile"), testrig::printer());
  ASSERT_TRUE(result.is_object()) << worker->stderrText();
  EXPECT_EQ(result.at("success"), true) << boost::json::serialize(result);
  auto printed = spool.waitForNew();
  ASSERT_TRUE(printed) << "the virtual printer never received the job";
  auto attributes = ippAttributes(*printed);
  EXPECT_EQ(attributes["IPP_SIDES"], "two-sided-long-edge");
  EXPECT_NE(attributes["IPP_MEDIA_COL"].find("media-size={x-dimension=21000 y-dimension=29700}"), std::string::npos)
      << attributes["IPP_MEDIA_COL"];
  EXPECT_EQ(lpoptions(testrig::printer()), before_);
  struct stat st{};
  EXPECT_NE(::stat((home.dataDir() + "/pending-printer-restore.json").c_str(), &st), 0);
}

TEST_F(ProfileRoad, aWorkerKilledMidPrintRestoresTheDefaultsAtItsNextStart) {
  auto worker = startPaired(duplexA4Profile(), holdPrintsOpen());
  cloud.admin({"send-job", workerId_, "--document", base64::encode(document("killed")), "--printer-name",
               testrig::printer(), "--job-id", "killed"});
  ASSERT_TRUE(printHeldOpen()) << worker->stderrText();
  EXPECT_NE(lpoptions(testrig::printer()), before_) << "the profile was not in force during the print";
  worker.reset();  // SIGKILL
  endHeldPrint();

  worker = startWorker();
  const std::string quoted = '"' + testrig::printer() + '"';
  const auto restored = "restored printer " + quoted + "'s real default";
  ASSERT_TRUE(eventually([&] { return home.logText().find(restored) != std::string::npos; }, seconds(60)))
      << home.logText();
  EXPECT_NE(home.logText().find("previous run left printer " + quoted +
                                " with a temporary Quillmark override applied as its default"),
            std::string::npos);
  EXPECT_EQ(lpoptions(testrig::printer()), before_);
  struct stat st{};
  EXPECT_NE(::stat((home.dataDir() + "/pending-printer-restore.json").c_str(), &st), 0);
}

}  // namespace
}  // namespace qm::e2e
