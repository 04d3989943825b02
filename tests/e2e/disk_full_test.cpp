// The worker's data folder and its save folder on small file systems of
// their own that the test fills up: config saves and jobs fail with their
// reasons, nothing already saved is damaged, and the worker carries on once
// there is room again.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "chaos_fixture.h"

namespace qm::e2e {
namespace {

constexpr const char* kNoSpace = "No space left on device";

// The mounts live in a mount namespace of the test's own thread (and of the
// processes it starts), so they vanish with the test process whatever
// happens; the fixture still takes them down before the home is removed.
class ChaosDiskFull : public ChaosRoad {
 protected:
  void SetUp() override {
    ChaosRoad::SetUp();
    ::mkdir(inHome(".config").c_str(), 0700);
    for (const std::string& dir : {home.dataDir(), inHome("Invoices")}) {
      ::mkdir(dir.c_str(), 0700);
      if (auto failed = mountSmall(dir); !failed.empty()) GTEST_SKIP() << "no small file system here: " << failed;
      mounted_.push_back(dir);
    }
  }

  void TearDown() override {
    ChaosRoad::TearDown();
    for (const auto& dir : mounted_) ::umount2(dir.c_str(), MNT_DETACH);
  }

  // An error text, empty once dir is a 1 MiB tmpfs.
  static std::string mountSmall(const std::string& dir) {
    static const int entered = [] {
      if (::unshare(CLONE_NEWNS) != 0) return errno;
      // Mounts made here must not travel back to the machine's namespace.
      return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ? errno : 0;
    }();
    if (entered != 0) return std::string("private mount namespace: ") + std::strerror(entered);
    if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0700") != 0) {
      return "mount tmpfs on " + dir + ": " + std::strerror(errno);
    }
    return {};
  }

  // Fills the file system of dir up to its last spareBytes (rounded to pages).
  static void fill(const std::string& dir, std::size_t spareBytes) {
    const std::string spare = dir + "/spare";
    std::ofstream(spare, std::ios::binary) << std::string(spareBytes, 's');
    std::ofstream filler(dir + "/filler-" + std::to_string(fillers_++), std::ios::binary);
    const std::string block(4096, 'f');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
    }
    ::unlink(spare.c_str());
  }

  static void makeRoom(const std::string& dir) {
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      if (entry.path().filename().string().starts_with("filler-")) std::filesystem::remove(entry.path());
    }
  }

  [[nodiscard]] std::string stderrSince(std::size_t from) { return worker_->stderrText().substr(from); }

  // Larger than the room left, so that writes get part of the way.
  static std::string bigDocument(const std::string& note) { return document(note + std::string(40000, 'x')); }

  std::vector<std::string> mounted_;
  static inline int fillers_ = 0;
};

TEST_F(ChaosDiskFull, savesAndJobsFailWithTheirReasonsAndTheWorkerCarriesOn) {
  startChaosWorker();
  const std::string dataDir = home.dataDir();

  // A full save folder: the copy fails and leaves nothing half-written; the
  // job's outcome depends on printing alone, and there is none.
  fill(inHome("Invoices"), 8192);
  auto mark = worker_->stderrText().size();
  sendSaved("full-folder", bigDocument("full folder"));
  auto ack = ackOf("full-folder");
  EXPECT_EQ(ack.is_object() ? ack.at("success") : boost::json::value(), true);
  auto log = stderrSince(mark);
  EXPECT_NE(log.find("job full-folder: couldn't save to"), std::string::npos) << log;
  EXPECT_NE(log.find(kNoSpace), std::string::npos) << log;
  EXPECT_FALSE(savedCopies().contains("full-folder")) << "a cut-short copy was left in the folder";
  makeRoom(inHome("Invoices"));

  // A full data folder: the decrypted document cannot be written, the job
  // is acknowledged as failed with that reason, and no part of it remains.
  fill(dataDir, 8192);
  sendSaved("full-data", bigDocument("full data"));
  ack = ackOf("full-data");
  ASSERT_TRUE(ack.is_object());
  EXPECT_EQ(ack.at("success"), false);
  const std::string error = textOf(ack, "error");
  EXPECT_TRUE(error.starts_with("failed to write decrypted document: write " + dataDir + "/last-job.pdf: "))
      << error;
  EXPECT_NE(error.find(kNoSpace), std::string::npos) << error;
  EXPECT_FALSE(scratchLeft());
  EXPECT_FALSE(savedCopies().contains("full-data"));

  // A config save on a full disk: the connection's "paired" reply makes the
  // worker store its (same) credentials; the save fails, ends that
  // connection, and config.json stays as it was.
  fill(dataDir, 0);
  const std::string configBefore = readFile(dataDir + "/config.json");
  const auto worker = cloud.admin({"worker", workerId_});
  std::string shopKey;
  const auto shops = cloud.admin({"shops"});
  for (const auto& shop : shops.at("shops").as_array()) {
    if (textOf(shop, "domain") == kShop) shopKey = textOf(shop, "publicKey");
  }
  const std::string paired = boost::json::serialize(boost::json::object{
      {"type", "paired"},
      {"workerId", worker.at("workerId")},
      {"connectionToken", textOf(worker, "connectionToken")},
      {"name", "Front desk"},
      {"shopName", "Alpha Shop"},
      {"shopPublicKey", shopKey}});
  cloud.admin({"set-switches", "--shop", kShop, "--next-handshake-reply", paired});
  mark = worker_->stderrText().size();
  const auto since = lastSeq();
  cloud.admin({"drop", "--shop", kShop});
  ASSERT_TRUE(reconnectedAfter(since)) << worker_->stderrText();
  log = stderrSince(mark);
  EXPECT_NE(log.find("connection lost: write temp config: write " + dataDir + "/config.json.tmp: " + kNoSpace +
                     " - reconnecting in 5s"),
            std::string::npos)
      << log;
  EXPECT_EQ(readFile(dataDir + "/config.json"), configBefore);
  EXPECT_FALSE(std::filesystem::exists(dataDir + "/config.json.tmp"));

  // With room again, jobs go through as before.
  makeRoom(dataDir);
  const std::string pdf = document("room again");
  sendSaved("room-again", pdf);
  ack = ackOf("room-again");
  EXPECT_EQ(ack.is_object() ? ack.at("success") : boost::json::value(), true) << worker_->stderrText();
  EXPECT_EQ(savedCopies()["room-again"], std::vector<std::string>{pdf});
}

}  // namespace
}  // namespace qm::e2e
