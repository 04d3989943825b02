#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qm::keys {

// The worker's long-lived RSA key pair. Read-only once made; shared by
// reference across tasks.
class KeyPair {
 public:
  KeyPair();
  ~KeyPair();
  KeyPair(KeyPair&&) noexcept;
  KeyPair& operator=(KeyPair&&) noexcept;
  KeyPair(const KeyPair&) = delete;
  KeyPair& operator=(const KeyPair&) = delete;

  // Standard base64 of the X.509 SubjectPublicKeyInfo DER.
  [[nodiscard]] Result<std::string> PublicKeyBase64() const;

  // The private key as an OpenSSL EVP_PKEY*, for the job envelope; opaque
  // here so that no caller of this header sees OpenSSL.
  [[nodiscard]] void* evpKey() const;

  struct Impl;
  explicit KeyPair(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// Reads and unseals the key file, or makes, seals and writes a new key when
// the file does not exist. A file that cannot be unsealed or parsed is
// never replaced.
Result<KeyPair> LoadOrGenerate(const std::string& path);

// Per-user sealing of secrets at rest. The names keep the operations'
// historical names; on Linux they are AES-256-GCM under a per-user master key
// kept in the Secret Service, or in an owner-only key file where no Secret
// Service answers. Neither shows any user interface: while the keyring is
// locked they log what to do once and wait for it to be unlocked.
Result<std::string> DPAPIProtect(std::string_view plain);
Result<std::string> DPAPIUnprotect(std::string_view sealed);

// Removes this user's sealing key from the Secret Service and the key file,
// and forgets the copies held in memory: nothing sealed before can be
// unsealed afterwards. A store that could not be cleared is named in the
// error; the others are cleared all the same.
Status RemoveSealingKeys();

// Overwrites a regular file once with random bytes, flushes, then deletes.
Status SecureDelete(const std::string& path);

// A key pair from a PKCS #1 RSAPrivateKey DER, as the key file holds it
// once unsealed.
Result<KeyPair> KeyPairFromPKCS1(std::string_view der);

}  // namespace qm::keys
