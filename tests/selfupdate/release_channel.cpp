#include "release_channel.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/files.h"
#include "devcloud/release.h"

namespace fs = std::filesystem;

ReleaseChannel::ReleaseChannel(const std::string& version, const std::string& executable) {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  dir_ = fs::temp_directory_path() /
         ("qm-selfupdate-" + std::to_string(::getpid()) + "-" + test->test_suite_name() + "-" + test->name());
  fs::remove_all(dir_);
  fs::create_directories(dir_ + "/release");
  EXPECT_TRUE(qm::files::writeAll(dir_ + "/release/version", version + "\n", 0644));
  EXPECT_TRUE(qm::files::writeAll(dir_ + "/release/quillmark-worker", executable, 0755));
  const std::string keyFile = dir_ + "/release/release.pem";
  auto key = qm::devcloud::loadOrCreateReleaseKey(keyFile, true);
  if (!key) {
    ADD_FAILURE() << key.error().message;
    std::abort();
  }
  key_ = std::move(key->first);
  publicKey_ = key->second;
  cloud_ = std::make_unique<LocalCloud>(
      qm::devcloud::CloudOptions{.stateDir = {}, .releaseDir = dir_ + "/release", .releaseKey = keyFile});
}

ReleaseChannel::~ReleaseChannel() {
  cloud_.reset();
  fs::remove_all(dir_);
}

std::string ReleaseChannel::sign(std::string_view text) const {
  auto signature = qm::devcloud::signEd25519(key_.get(), text);
  EXPECT_TRUE(signature);
  return signature ? qm::devcloud::base64Encode(*signature) : std::string();
}

std::int64_t ReleaseChannel::manifestRequests() {
  return cloud_->admin("GET", "/release").at("manifestRequests").as_int64();
}

std::int64_t ReleaseChannel::downloadRequests() {
  return cloud_->admin("GET", "/release").at("downloadRequests").as_int64();
}

std::string sha256Hex(std::string_view data) { return qm::devcloud::hexEncode(qm::devcloud::sha256(data)); }
