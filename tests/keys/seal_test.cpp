/*
 * Checks sealing and opening of blobs from the outside: round trips, refusal of damaged or foreign
 * blobs, key storage, key removal and the fallback from the Secret Service to a key file. The
 * process caches its key, so tests that need a first use or other environment variables run their
 * body through inFreshProcess and hand results back in files under the test home. The Sealing
 * tests run in both modes, while the two fixtures skip themselves when the run has the wrong key
 * store.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

#include "base/hex.h"
#include "keys/keys.h"
#include "keys_test_support.h"

namespace qm::keys {
namespace {

using test::inFreshProcess;

constexpr std::string_view kWarning = "WARNING: no Secret Service answered; sealing key kept in ";
constexpr std::string_view kAuthFailed =
    "CryptUnprotectData: message authentication failed (sealed by another user or key)";

// Stepping by 7 reaches all 256 byte values, since 7 shares no factor with 256: index 36 gives
// 252, index 37 gives 259, which wraps to 3. Zero bytes and bytes above 127 are therefore among
// the 1000 used below.
std::string binary(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7);
  return bytes;
}

std::size_t count(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  // The search resumes one character further on, so overlapping matches count too: "aa" occurs
  // twice in "aaa".
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

mode_t modeOf(const std::string& path) {
  struct stat st{};
  // The mask drops the file type and keeps the permission bits. A path that cannot be read gives
  // 0, which fails the comparisons with 0600 and 0700 below.
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(Sealing, RoundTripsAnyBytesUnderAFreshNonce) {
  for (const std::string& plain : {std::string(), std::string("a"), binary(1000)}) {
    SCOPED_TRACE(plain.size());
    auto sealed = DPAPIProtect(plain);
    ASSERT_TRUE(sealed) << sealed.error().text();
    // GCM does not pad, so the overhead is a constant 29 bytes: the three plaintexts give 29, 30
    // and 1029.
    EXPECT_EQ(sealed->size(), 1 + 12 + plain.size() + 16);
    EXPECT_EQ(static_cast<unsigned char>(sealed->front()), test::sealingVersion());
    // Shorter plaintexts prove nothing here: an empty one is found in any string, and a single
    // byte may turn up in the ciphertext by chance.
    if (plain.size() >= 16) {
      EXPECT_EQ(sealed->find(plain.substr(0, 16)), std::string::npos);
    }

    auto again = DPAPIProtect(plain);
    ASSERT_TRUE(again);
    // The same plaintext under the same key differs only through the nonce.
    EXPECT_NE(*sealed, *again);

    auto opened = DPAPIUnprotect(*sealed);
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(*opened, plain);
  }
}

TEST(Sealing, RejectsDamagedBlobs) {
  auto sealed = DPAPIProtect("the connection token");
  ASSERT_TRUE(sealed) << sealed.error().text();
  const std::string& good = *sealed;
  // Each damaged blob is a copy with one bit changed, so the good blob stays intact for the next
  // case.
  auto flipped = [&](std::size_t at) {
    std::string b = good;
    b[at] = static_cast<char>(b[at] ^ 0x01);
    return b;
  };
  auto withVersion = [&](char version) { return std::string(1, version) + good.substr(1); };

  struct Case {
    const char* name;
    std::string blob;
    std::string error;
  };
  // The plaintext has 20 bytes, so the good blob has 49: version at 0, nonce from 1, ciphertext
  // from 13, tag from 33 to 48. A blob of 28 bytes is one short of the smallest possible, 29.
  // Cutting off one byte leaves 48, which passes the length check and is refused by the tag
  // instead.
  const std::vector<Case> cases = {
      {"empty", "", "CryptUnprotectData: sealed data is too short"},
      {"shorter than nonce and tag", good.substr(0, 28), "CryptUnprotectData: sealed data is too short"},
      {"version 0", withVersion(0), "CryptUnprotectData: unknown sealed data version 0"},
      {"version 7", withVersion(7), "CryptUnprotectData: unknown sealed data version 7"},
      {"nonce changed", flipped(1), std::string(kAuthFailed)},
      {"ciphertext changed", flipped(14), std::string(kAuthFailed)},
      {"tag changed", flipped(good.size() - 1), std::string(kAuthFailed)},
      {"cut short", good.substr(0, good.size() - 1), std::string(kAuthFailed)},
      {"byte appended", good + "x", std::string(kAuthFailed)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = DPAPIUnprotect(c.blob);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().text(), c.error);
  }
}

TEST(Sealing, RejectsBlobSealedUnderAnotherKey) {
  // Sealing first makes sure a key exists, so the failure below comes from the wrong key and not
  // from a missing one.
  ASSERT_TRUE(DPAPIProtect("so that this run's key exists"));
  auto opened = DPAPIUnprotect(test::sealUnderForeignKey(test::sealingVersion(), "someone else's secret"));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text(), kAuthFailed);
}

TEST(Sealing, BlobOpensInALaterProcess) {
  const std::string blobPath = test::testHome() + "/carried.blob";
  // The child shares no memory with this process, so the blob comes back in a file; its path is
  // worked out again, to the same value, when the child reruns the test.
  inFreshProcess([&]() -> std::string {
    auto sealed = DPAPIProtect("carried across");
    if (!sealed) return sealed.error().text();
    test::writeFile(blobPath, *sealed);
    return {};
  });
  std::string blob = test::readFile(blobPath);
  ASSERT_FALSE(blob.empty());
  EXPECT_EQ(static_cast<unsigned char>(blob.front()), test::sealingVersion());
  auto opened = DPAPIUnprotect(blob);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(*opened, "carried across");
}

TEST(Sealing, ConcurrentFirstUseSealsUnderOneKey) {
  const std::string blobsPath = test::testHome() + "/concurrent.blobs";
  inFreshProcess([&]() -> std::string {
    constexpr int kThreads = 8;
    std::vector<std::string> blobs(kThreads);
    std::vector<std::string> errors(kThreads);
    {
      // The inner scope ends by joining the jthreads, so the vectors are complete before they are
      // read. Each thread writes only the elements at its own index, which needs no lock.
      std::vector<std::jthread> threads;
      for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
          auto sealed = DPAPIProtect(std::to_string(i));
          if (sealed) blobs[static_cast<std::size_t>(i)] = *sealed;
          else errors[static_cast<std::size_t>(i)] = sealed.error().text();
        });
      }
    }
    std::string out;
    for (int i = 0; i < kThreads; ++i) {
      if (!errors[static_cast<std::size_t>(i)].empty()) return errors[static_cast<std::size_t>(i)];
      // Hex keeps a newline byte inside a blob from splitting its line.
      out += hex::encode(blobs[static_cast<std::size_t>(i)]) + "\n";
    }
    test::writeFile(blobsPath, out);
    return {};
  });
  // Opened here, from the store rather than from the sealing process's
  // memory: a key that lost a race to be stored would show.
  std::istringstream lines(test::readFile(blobsPath));
  int i = 0;
  for (std::string line; std::getline(lines, line); ++i) {
    auto blob = hex::decode(line);
    ASSERT_TRUE(blob);
    auto opened = DPAPIUnprotect(*blob);
    ASSERT_TRUE(opened) << i << ": " << opened.error().text();
    EXPECT_EQ(*opened, std::to_string(i));
  }
  // Without this, a missing or empty file would pass, because the loop would never run.
  EXPECT_EQ(i, 8);
}

// For the uninstall. Run in this process, so that its own copy of the key
// goes as well: whatever it seals afterwards is under a new, stored key.
TEST(Sealing, RemovedKeysOpenNothingSealedBefore) {
  auto sealed = DPAPIProtect("sealed before the removal");
  ASSERT_TRUE(sealed) << sealed.error().text();

  auto removed = RemoveSealingKeys();

  if (test::withSecretService()) {
    EXPECT_TRUE(removed) << removed.error().text();
    EXPECT_EQ(test::run("secret-tool lookup xdg:schema app.quillmark.Worker.SealingKey purpose sealing"), "");
  } else {
    // No Secret Service answers in this run: that is said, and the key file
    // goes all the same.
    ASSERT_FALSE(removed);
    // rfind with position 0 can match only at the start, which makes this a prefix test; the rest
    // of the message depends on the bus.
    EXPECT_EQ(removed.error().text().rfind("Secret Service unavailable: ", 0), 0u) << removed.error().text();
  }
  EXPECT_FALSE(std::filesystem::exists(test::keyFilePath()));
  // The directory that held the key file has to go too, not just the file.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(test::keyFilePath()).parent_path()));
  // In the key file run this also shows that the removal dropped the cached key, although it
  // returned an error for the Secret Service.
  EXPECT_FALSE(DPAPIUnprotect(*sealed));
  if (test::withSecretService()) {
    EXPECT_TRUE(RemoveSealingKeys()) << "nothing left to remove is no error";
  }
}

class KeyFileSealing : public ::testing::Test {
 protected:
  void SetUp() override {
    if (test::withSecretService()) GTEST_SKIP() << "a Secret Service answers in this run";
  }
};

TEST_F(KeyFileSealing, WarnsOnceAndKeepsTheKeyOwnerOnly) {
  struct Case {
    const char* name;
    const char* stateHome;  // nullptr: unset; "@" stands for this case's HOME
    const char* keyFile;    // below this case's HOME
  };
  const Case cases[] = {
      {"unset", nullptr, ".local/state/quillmark-worker/sealing.key"},
      {"absolute", "@/xdg", "xdg/quillmark-worker/sealing.key"},
      {"relative, so ignored", "xdg", ".local/state/quillmark-worker/sealing.key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The index in the array names the directory: warn-0, warn-1, warn-2. With a home of its own,
    // no case finds a key file left by an earlier one.
    const std::string home = test::testHome() + "/warn-" + std::to_string(&c - cases);
    const std::string keyFile = home + "/" + c.keyFile;
    inFreshProcess([&]() -> std::string {
      std::filesystem::create_directories(home);
      ::setenv("HOME", home.c_str(), 1);
      if (c.stateHome == nullptr) {
        ::unsetenv("XDG_STATE_HOME");
      } else {
        std::string value = c.stateHome;
        // "@/xdg" becomes this case's home followed by /xdg, an absolute path; plain "xdg" stays
        // relative.
        if (value.front() == '@') value.replace(0, 1, home);
        ::setenv("XDG_STATE_HOME", value.c_str(), 1);
      }
      const std::string logPath = home + "/stderr.log";
      // The real stderr is kept and put back before any return below, since inFreshProcess prints
      // the problem there.
      int saved = ::dup(STDERR_FILENO);
      std::FILE* log = std::fopen(logPath.c_str(), "w");
      ::dup2(::fileno(log), STDERR_FILENO);
      auto first = DPAPIProtect("one");
      auto second = DPAPIProtect("two");
      std::fflush(stderr);
      ::dup2(saved, STDERR_FILENO);
      std::fclose(log);

      // Picks the call that failed: if the first succeeded, it was the second.
      if (!first || !second) return "seal failed: " + (first ? second : first).error().text();
      std::string logged = test::readFile(logPath);
      // The first count allows one warning in all, the second requires it to name this case's
      // path. Two seals were made, so a warning per call would count 2.
      if (count(logged, "WARNING") != 1 || count(logged, std::string(kWarning) + keyFile + "\n") != 1) {
        return "log was: " + logged;
      }
      if (modeOf(keyFile) != 0600) return "key file mode " + std::to_string(modeOf(keyFile));
      std::string dir = keyFile.substr(0, keyFile.rfind('/'));
      if (modeOf(dir) != 0700) return "key directory mode " + std::to_string(modeOf(dir));
      if (test::readFile(keyFile).size() != 32) return "key file is not 32 bytes";
      return {};
    });
  }
}

TEST_F(KeyFileSealing, DamagedKeyFileFailsAndIsLeftAlone) {
  const std::string home = test::testHome() + "/damaged";
  const std::string keyFile = home + "/.local/state/quillmark-worker/sealing.key";
  inFreshProcess([&]() -> std::string {
    std::filesystem::create_directories(home + "/.local/state/quillmark-worker");
    // The directories are made beforehand because writeFile does not create them. "short" supplies
    // the 5 bytes that the expected message reports.
    test::writeFile(keyFile, "short");
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("XDG_STATE_HOME");
    auto sealed = DPAPIProtect("x");
    if (sealed) return "sealed with a damaged key file";
    std::string want = "CryptProtectData: sealing key file " + keyFile + ": holds 5 bytes instead of a 32-byte key";
    if (sealed.error().text() != want) return "error was: " + sealed.error().text();
    // Replacing the file would lose whatever key it once held, so the failed call must leave its
    // contents as they were.
    if (test::readFile(keyFile) != "short") return "key file was replaced";
    return {};
  });
}

TEST_F(KeyFileSealing, BlobOfTheSecretServiceNamesItsAbsence) {
  // Version 1 sends the lookup to the Secret Service even though this run seals with version 2.
  // The error must name the absent service and not report a failed authentication, which would
  // suggest a wrong key.
  auto opened = DPAPIUnprotect(test::sealUnderForeignKey(1, "x"));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text().rfind("CryptUnprotectData: Secret Service unavailable: ", 0), 0u)
      << opened.error().text();
}

class SecretServiceSealing : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::withSecretService()) GTEST_SKIP() << "no Secret Service in this run";
  }
};

TEST_F(SecretServiceSealing, KeyIsKeptInTheKeyringOnly) {
  const std::string stateHome = test::testHome() + "/unused-state";
  // The changed state directory exists only in the child's environment. A key file written by
  // mistake would appear under this unused path, where no other test puts anything.
  inFreshProcess([&]() -> std::string {
    ::setenv("XDG_STATE_HOME", stateHome.c_str(), 1);
    auto sealed = DPAPIProtect("x");
    if (!sealed) return sealed.error().text();
    if (sealed->front() != '\x01') return "not sealed with the Secret Service's key";
    if (std::filesystem::exists(stateHome)) return "a key file was made";
    return {};
  });
  std::string stored = test::run("secret-tool lookup xdg:schema app.quillmark.Worker.SealingKey purpose sealing");
  EXPECT_EQ(stored.size(), 44u) << stored;  // 32 bytes in base64
}

TEST_F(SecretServiceSealing, OutageSealsWithTheKeyFileAndItsBlobsOpenLater) {
  const std::string blobPath = test::testHome() + "/outage.blob";
  // The outage is confined to the child, whose bus address leads nowhere; this process keeps the
  // working one. Both have the same state directory, so the key file the child makes can be found
  // here afterwards.
  inFreshProcess([&]() -> std::string {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
    auto earlier = DPAPIUnprotect(test::sealUnderForeignKey(1, "x"));
    if (earlier || earlier.error().text().rfind("CryptUnprotectData: Secret Service unavailable: ", 0) != 0) {
      return "opening a Secret Service blob gave: " + (earlier ? std::string("success") : earlier.error().text());
    }
    auto sealed = DPAPIProtect("during the outage");
    if (!sealed) return sealed.error().text();
    if (sealed->front() != '\x02') return "not sealed with the key file";
    test::writeFile(blobPath, *sealed);
    return {};
  });
  // The service answers again here, yet version 2 still leads to the key file.
  auto opened = DPAPIUnprotect(test::readFile(blobPath));
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(*opened, "during the outage");
  // The key file left by the outage must not become the preferred store: new blobs return to
  // version 1.
  auto sealed = DPAPIProtect("after the outage");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->front(), '\x01');
}

}  // namespace
}  // namespace qm::keys
