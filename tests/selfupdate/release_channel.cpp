#include "release_channel.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/files.h"
#include "devcloud/release.h"

namespace fs = std::filesystem;

ReleaseChannel::ReleaseChannel(const std::string& version, const std::string& executable) {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  // Through UTF-8: on Windows a path's plain string is in the legacy code page.
  const std::u8string dir = (fs::temp_directory_path() / ("qm-selfupdate-" + std::to_string(::getpid()) + "-" +
                                                          test->test_suite_name() + "-" + test->name()))
                                .u8string();
  dir_.assign(dir.begin(), dir.end());
  fs::remove_all(dir_);
  fs::create_directories(dir_ + "/release");
  EXPECT_TRUE(qm::files::writeAll(dir_ + "/release/version", version + "\n", 0644));
  // Offered to both platforms: each asks for its own file name.
  for (const char* name : {"quillmark-worker", "quillmark-worker.exe"}) {
    EXPECT_TRUE(qm::files::writeAll(dir_ + "/release/" + name, executable, 0755));
  }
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
  std::error_code ignored;
  fs::remove_all(fs::path(std::u8string(dir_.begin(), dir_.end())), ignored);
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
