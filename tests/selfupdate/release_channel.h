#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "devcloud/crypto.h"
#include "local_cloud.h"

// A folder of the test's own, and in it a release ("version" and the
// executable) that an in-process local cloud offers, signed with a release
// key made for the test.
class ReleaseChannel {
 public:
  ReleaseChannel(const std::string& version, const std::string& executable);
  ~ReleaseChannel();

  // Scratch space beside the release, for the "running" executable.
  const std::string& dir() const { return dir_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(cloud_->port()); }
  const std::string& publicKey() const { return publicKey_; }
  LocalCloud& cloud() { return *cloud_; }

  // Base64 Ed25519 signature of text with the release key.
  std::string sign(std::string_view text) const;
  std::int64_t manifestRequests();
  std::int64_t downloadRequests();

 private:
  std::string dir_;
  qm::devcloud::Pkey key_;
  std::string publicKey_;
  std::unique_ptr<LocalCloud> cloud_;
};

// Hex SHA-256 of data, lower case.
std::string sha256Hex(std::string_view data);
