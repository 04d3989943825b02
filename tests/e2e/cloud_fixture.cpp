#include "cloud_fixture.h"

#include <sys/stat.h>

#include <boost/json/parse.hpp>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "printers/cups_rig.h"

namespace qm::e2e {
namespace {

constexpr const char* kJobTitle = "last-job.pdf";

}  // namespace

void CloudTest::SetUp() {
  ASSERT_FALSE(testrig::spool().empty() || testrig::printer().empty() || testrig::rawPrinter().empty())
      << "run under scripts/with-cups";
  cloud.admin({"add-shop", kShop, "Alpha Shop"});
}

void CloudTest::writeConfig(const std::string& extraMembers) const {
  ::mkdir(inHome(".config").c_str(), 0700);
  ::mkdir(home.dataDir().c_str(), 0700);
  std::ofstream(home.dataDir() + "/config.json")
      << R"({"cloudUrl":")" << cloud.wsUrl() << R"(","cloudHttpUrl":")" << cloud.httpUrl() << '"'
      << (extraMembers.empty() ? "" : ",") << extraMembers << "}";
}

std::unique_ptr<WorkerProcess> CloudTest::startWorker(std::map<std::string, std::string> extraEnv) const {
  return std::make_unique<WorkerProcess>(home, std::vector<std::string>{}, std::move(extraEnv));
}

boost::json::value CloudTest::savedConfig() const {
  boost::system::error_code ec;
  auto value = boost::json::parse(readFile(home.dataDir() + "/config.json"), ec);
  return ec ? boost::json::value{} : value;
}

boost::json::value CloudTest::waitMessage(const std::string& type, std::int64_t since) {
  auto found = cloud.admin({"wait-message", "--shop", kShop, "--type", type, "--since", std::to_string(since),
                            "--timeout", "90"});
  return found;
}

std::vector<std::string> CloudTest::messageTypes() {
  std::vector<std::string> types;
  auto listed = cloud.admin({"messages", "--shop", kShop});
  if (const auto* messages = listed.is_object() ? listed.as_object().if_contains("messages") : nullptr) {
    for (const auto& m : messages->as_array()) types.push_back(textOf(m, "type"));
  }
  return types;
}

std::int64_t CloudTest::lastSeq() {
  auto messages = cloud.admin({"messages", "--shop", kShop}).at("messages").as_array();
  return messages.empty() ? 0 : messages.back().at("seq").as_int64();
}

std::string CloudTest::lpoptions(const std::string& printer) const {
  std::istringstream lines(readFile(inHome(".cups/lpoptions")));
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("Dest " + printer + " ") || line.starts_with("Default " + printer + " ")) return line;
  }
  return {};
}

Spool::Spool() {
  for (const auto& entry : std::filesystem::directory_iterator(testrig::spool())) before_.insert(entry.path());
}

std::optional<std::filesystem::path> Spool::waitForNew(const std::string* bytes) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    for (const auto& entry : std::filesystem::directory_iterator(testrig::spool())) {
      const auto& path = entry.path();
      if (path.extension() != ".ipp" || before_.contains(path)) continue;
      if (ippAttributes(path)["IPP_JOB_NAME"] != kJobTitle) continue;
      auto document = path;
      document.replace_extension();
      if (bytes && testrig::readFile(document) != *bytes) continue;
      return path;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::nullopt;
}

std::size_t Spool::newJobs() const {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(testrig::spool())) {
    const auto& path = entry.path();
    if (path.extension() == ".ipp" && !before_.contains(path) && ippAttributes(path)["IPP_JOB_NAME"] == kJobTitle) {
      ++count;
    }
  }
  return count;
}

std::map<std::string, std::string> ippAttributes(const std::filesystem::path& attributesFile) {
  std::map<std::string, std::string> attributes;
  std::istringstream lines(testrig::readFile(attributesFile));
  for (std::string line; std::getline(lines, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) attributes[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return attributes;
}

}  // namespace qm::e2e
