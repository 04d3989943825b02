#pragma once

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <future>
#include <sstream>
#include <thread>

#include "base/log.h"
#include "local_cloud.h"
#include "test_env.h"
#include "worker/agent.h"
#include "worker/signals.h"

namespace qm::worker {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

inline bool eventuallyTrue(const std::function<bool()>& pred) {
  for (int i = 0; i < 250; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// One key pair for the whole suite: generating RSA keys under sanitizers is slow.
// Its file lives in a folder of its own that is gone once the key is read: a
// file left behind could meet a later process with the same id, sealed under
// a master key that process cannot reach.
inline const keys::KeyPair& suiteKeyPair() {
  static keys::KeyPair* pair = [] {
    const fs::path dir =
        fs::temp_directory_path() / ("qm-agent-key-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
    if (!fs::create_directory(dir)) std::abort();
    auto made = keys::LoadOrGenerate((dir / "worker.key").string());
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    if (!made) {
      std::fprintf(stderr, "suite key pair: %s\n", made.error().text().c_str());
      std::abort();
    }
    return new keys::KeyPair(std::move(*made));
  }();
  return *pair;
}

// The agent against the local cloud on loopback, with its log in a file of
// the test's own and shortened waits.
class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("qm-agent-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    testing_support::setEnv("XDG_STATE_HOME", (root_ / "state").string());
    configPath_ = (root_ / "config.json").string();
    logPath_ = (root_ / "worker.log").string();
    ASSERT_TRUE(log::attachFile(logPath_));
    for (Signal* s : {&printerRefreshSignal, &statsRefreshSignal, &scrubRequestSignal, &scrubDoneSignal}) {
      (void)s->tryTake();
    }
    auto pub = suiteKeyPair().PublicKeyBase64();
    ASSERT_TRUE(pub);
    publicKey_ = *pub;
    cloud_.addAlphaShop(publicKey_);
    hooks_.buildPrinterReport = [this](const config::Config& cfg) -> Result<printers::Report> {
      ++listings_;
      if (!printersFail_.empty()) return fail(printersFail_);
      printers::Report listing;
      auto hidden = cfg.GetHiddenPrinters();
      for (const char* name : {"Office", "Labels"}) {
        listing.names.emplace_back(name);
        listing.printers.push_back({name, std::ranges::find(hidden, name) != hidden.end()});
      }
      return listing;
    };
    hooks_.handleJob = [this](const std::string& shopKey, const keys::KeyPair&, config::Config&,
                              wsclient::ServerMessage& job) {
      jobShopKeys_.push_back(shopKey);
      if (jobDelay_ > 0ms) std::this_thread::sleep_for(jobDelay_);
      const bool ok = job.PrinterName != "fail";
      return JobResult{ok, ok ? "" : "no such printer"};
    };
  }

  void TearDown() override {
    if (runner_.joinable()) {
      (void)cloud_.admin("POST", "/drop", json::object{});
      runner_.join();
    }
    log::detachFile();
    fs::remove_all(root_);
  }

  config::ConfigData paired() {
    return {.ShopDomain = "alpha.example", .WorkerID = 7, .ConnectionToken = "tok-7",
            .CloudURL = "ws://127.0.0.1:" + std::to_string(cloud_.port()) + "/worker/connect"};
  }

  Agent makeAgent() {
    const std::string echo = "http://127.0.0.1:" + std::to_string(cloud_.port()) + "/echo/ip";
    return Agent(*cfg_, configPath_, publicKey_, suiteKeyPair(), bridge_, hooks_,
                 ProbeSettings{"127.0.0.1:9", "[::1]:9", echo, echo},
                 AgentTiming{.reconnectWait = 200ms, .pingInterval = pingInterval_, .jobResultLimit = 2s,
                             .scrubSendLimit = 2s, .pongLimit = pongLimit_});
  }

  // Runs one connection on a task of its own; its result arrives in ended_.
  void startOnce(config::ConfigData data) {
    cfg_ = std::make_unique<config::Config>(std::move(data));
    runner_ = std::thread([this] {
      Agent agent = makeAgent();
      ended_.set_value(agent.runOnce());
    });
  }

  // Generous: a 64 MiB message through Wine's sockets on a loaded machine
  // takes tens of seconds; a connection that ends returns at once anyway.
  Status waitEnded() {
    auto f = ended_.get_future();
    if (f.wait_for(90s) != std::future_status::ready) {
      ADD_FAILURE() << "the connection did not end";
      (void)cloud_.admin("POST", "/drop", json::object{});
    }
    runner_.join();
    return f.get();
  }

  json::array messages(const std::string& type) {
    return cloud_.admin("GET", "/messages?type=" + type).at("messages").as_array();
  }

  json::value waitMessage(const std::string& type, std::size_t count = 1) {
    auto got = waitForAdmin(cloud_, "/messages?type=" + type,
                            [&](const json::value& v) { return v.at("messages").as_array().size() >= count; });
    auto& list = got.at("messages").as_array();
    if (list.size() < count) {
      ADD_FAILURE() << "no " << type << " message #" << count;
      return {};
    }
    return json::parse(list[count - 1].at("text").as_string());
  }

  std::string logText() {
    std::ifstream in(logPath_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  LocalCloud cloud_;
  fs::path root_;
  std::string configPath_, logPath_, publicKey_;
  std::unique_ptr<config::Config> cfg_;
  trayui::Bridge bridge_{std::chrono::system_clock::now()};
  AgentHooks hooks_;
  std::atomic<int> listings_{0};
  std::string printersFail_;
  std::chrono::milliseconds jobDelay_{0};
  std::chrono::milliseconds pingInterval_{300};
  std::chrono::milliseconds pongLimit_{wsclient::kPongLimit};
  std::vector<std::string> jobShopKeys_;
  std::thread runner_;
  std::promise<Status> ended_;
};

}  // namespace qm::worker
