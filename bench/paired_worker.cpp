/*
 * Registers a shop and a pairing key with a local cloud, writes a config.json that points the
 * worker at that cloud, then starts the worker and takes its id from the first printers message.
 * The constructor's order matters: the key has to be registered before the worker uses it, and the
 * config has to be on disk before the worker starts. request and running then work on the
 * processes set up there.
 */
#include "paired_worker.h"

#include <sys/stat.h>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <stdexcept>

#include "devcloud/admin_client.h"

namespace qm::bench {
namespace {

constexpr const char* kShop = "bench.example";
constexpr const char* kPairingKey = "pk-bench";

void admin(const e2e::CloudProcess& cloud, const std::vector<std::string>& args) {
  if (const e2e::Ran ran = cloud.runAdmin(args); ran.status != 0) {
    throw std::runtime_error(fmt::format("admin {}: {}", args.front(), ran.output));
  }
}

}  // namespace

PairedWorker::PairedWorker() {
  admin(cloud_, {"add-shop", kShop, "Bench Shop"});
  admin(cloud_, {"add-pairing-key", kShop, kPairingKey, "--name", "Bench"});

  const std::string dataDir = home_.dataDir();
  // mkdir creates one level and its result is ignored, so a folder that already exists does not
  // stop the setup.
  for (const std::string& dir : {home_.root() + "/home/.config", dataDir, saveDir()}) ::mkdir(dir.c_str(), 0700);
  // The unnamed stream closes at the end of this statement, so the file is complete before the
  // worker starts. Values go into the JSON unescaped and must hold no quotes or backslashes.
  std::ofstream(dataDir + "/config.json") << fmt::format(
      R"({{"cloudUrl":"{}","cloudHttpUrl":"{}","shopDomain":"{}","pairingKey":"{}",)"
      R"("downloadPaths":[{{"name":"{}","path":"{}"}}]}})",
      cloud_.wsUrl(), cloud_.httpUrl(), kShop, kPairingKey, kSaveFolder, saveDir());
  worker_ = std::make_unique<e2e::WorkerProcess>(home_);

  const e2e::Ran report =
      cloud_.runAdmin({"wait-message", "--shop", kShop, "--type", "printers", "--timeout", "90"});
  // With ec, bad JSON does not throw here, so the error below can carry the worker's own output.
  boost::system::error_code ec;
  const auto message = boost::json::parse(report.output, ec);
  if (report.status != 0 || ec || !message.is_object() || !message.as_object().contains("workerId")) {
    throw std::runtime_error("the worker did not connect: " + worker_->stderrText() + home_.logText());
  }
  workerId_ = message.at("workerId").as_int64();
}

bool PairedWorker::running(std::string& ended) {
  if (!worker_->waitExit(std::chrono::milliseconds(0))) return true;
  ended = worker_->stderrText() + home_.logText();
  return false;
}

boost::json::value PairedWorker::request(const std::string& method, const std::string& path,
                                         const std::string& body) const {
  auto reply = devcloud::loopbackRequest(cloud_.adminUrl(), method, path, body);
  if (!reply) throw std::runtime_error(reply.error().text());
  if (reply->status < 200 || reply->status > 299) {
    throw std::runtime_error(fmt::format("{} {}: {} {}", method, path, reply->status, reply->body));
  }
  return boost::json::parse(reply->body);
}

}  // namespace qm::bench
