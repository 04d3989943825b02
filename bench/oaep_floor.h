#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <openssl/types.h>

namespace qm::bench {

// RSA-OAEP (SHA-256, MGF1-SHA-256) decryption of a 32-byte content key, the
// one step of a job no implementation can skip, on a fresh key of the given
// size. Throws when OpenSSL fails.
class OaepFloor {
 public:
  explicit OaepFloor(int bits);

  // Decryptions one after another on this thread for at least the given time.
  [[nodiscard]] double decryptionsPerSecond(std::chrono::milliseconds atLeast) const;

 private:
  struct PkeyFree {
    void operator()(EVP_PKEY* key) const;
  };
  std::unique_ptr<EVP_PKEY, PkeyFree> key_;
  std::string sealed_;
};

}  // namespace qm::bench
