#include "cloud_road.h"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "base/base64.h"
#include "printers/cups_rig.h"

namespace qm::e2e {
namespace {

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

}  // namespace

void CloudRoad::SetUp() {
  CloudTest::SetUp();
  cloud.admin({"add-pairing-key", kShop, "pk-road", "--name", "Front desk"});
  ::mkdir(inHome("Invoices").c_str(), 0700);
  documentDir_ = home.root() + "/documents";
  ::mkdir(documentDir_.c_str(), 0700);
}

void CloudRoad::TearDown() {
  endHeldPrint();
  CloudTest::TearDown();
}

std::unique_ptr<WorkerProcess> CloudRoad::startPaired(const std::string& extraMembers,
                                                      std::map<std::string, std::string> extraEnv) {
  writeConfig(R"("shopDomain":"alpha.example","pairingKey":"pk-road","downloadPaths":[{"name":"Invoices","path":")" +
              inHome("Invoices") + R"("}])" + (extraMembers.empty() ? "" : "," + extraMembers));
  auto worker = startWorker(std::move(extraEnv));
  auto report = waitMessage("printers");
  EXPECT_NE(textOf(report, "text"), "") << worker->stderrText();
  workerId_ = std::to_string(report.at("workerId").as_int64());
  return worker;
}

boost::json::value CloudRoad::sendJob(const std::string& pdf, const std::string& printer,
                                      std::vector<std::string> extra) {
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

std::map<std::string, std::string> CloudRoad::holdPrintsOpen() {
  const std::string bin = home.root() + "/bin";
  ::mkdir(bin.c_str(), 0700);
  std::ofstream(bin + "/lp") << "#!/bin/sh\necho $$ > \"$QM_E2E_LP_STARTED.tmp\"\n"
                                "mv \"$QM_E2E_LP_STARTED.tmp\" \"$QM_E2E_LP_STARTED\"\nexec sleep 120\n";
  ::chmod((bin + "/lp").c_str(), 0700);
  return {{"PATH", bin + ":" + std::getenv("PATH")}, {"QM_E2E_LP_STARTED", lpStarted()}};
}

bool CloudRoad::printHeldOpen() const {
  return eventually([&] { return !readFile(lpStarted()).empty(); }, std::chrono::seconds(60));
}

void CloudRoad::endHeldPrint() const {
  if (const auto pid = readFile(lpStarted()); !pid.empty()) ::kill(std::stoi(pid), SIGKILL);
  ::unlink(lpStarted().c_str());
}

void ProfileRoad::SetUp() {
  CloudRoad::SetUp();
  // The user's own default for the queue, written as CUPS keeps it.
  ::mkdir(inHome(".cups").c_str(), 0700);
  testrig::writeFile(inHome(".cups/lpoptions"), "Dest " + testrig::printer() + " media=na_letter_8.5x11in\n");
  before_ = lpoptions(testrig::printer());
}

std::string duplexA4Profile() {
  return R"("printerPrintProfiles":{")" + testrig::printer() + R"(":")" +
         base64::encode(profileBlock({{"media", "iso_a4_210x297mm"}, {"sides", "two-sided-long-edge"}})) + R"("})";
}

}  // namespace qm::e2e
