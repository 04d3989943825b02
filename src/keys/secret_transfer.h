#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "keys/ossl.h"

namespace qm::keys::secret_service {

// The Secret Service's "dh-ietf1024-sha256-aes128-cbc-pkcs7" session: a
// Diffie-Hellman exchange in the 1024-bit group of RFC 2409, its padded
// shared value through HKDF-SHA256 (no salt, no info) to an AES-128 key, and
// each secret sent as a fresh IV and its AES-128-CBC ciphertext. It keeps the
// key off the bus in the clear; other processes can still ask the service.
class TransferKey {
 public:
  static constexpr std::string_view kAlgorithm = "dh-ietf1024-sha256-aes128-cbc-pkcs7";

  // Our half of the exchange.
  static Result<TransferKey> start();

  // Our public value, big-endian, for OpenSession.
  [[nodiscard]] const std::string& publicValue() const { return public_; }

  // Takes the service's public value and derives the key.
  Status finish(std::string_view peerPublic);

  struct Sealed {
    std::string iv;
    std::string ciphertext;
  };
  [[nodiscard]] Result<Sealed> encrypt(std::string_view plain) const;
  [[nodiscard]] Result<std::string> decrypt(std::string_view iv, std::string_view ciphertext) const;

  TransferKey(TransferKey&&) = default;
  TransferKey& operator=(TransferKey&&) = default;
  TransferKey(const TransferKey&) = delete;
  TransferKey& operator=(const TransferKey&) = delete;
  ~TransferKey();

 private:
  TransferKey() = default;

  PkeyPtr ours_;
  std::string public_;
  std::string aesKey_;
};

}  // namespace qm::keys::secret_service
