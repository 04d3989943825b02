#pragma once

#include <openssl/crypto.h>

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qm::keys {

// A 256-bit sealing key; every copy is wiped when it goes.
class MasterKey {
 public:
  static constexpr std::size_t kSize = 32;

  MasterKey() = default;
  MasterKey(const MasterKey&) = default;
  MasterKey& operator=(const MasterKey&) = default;
  ~MasterKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

  static Result<MasterKey> random();
  // Exactly kSize bytes, or an error that names what was wrong.
  static Result<MasterKey> fromBytes(std::string_view bytes);

  [[nodiscard]] const unsigned char* data() const { return bytes_.data(); }
  [[nodiscard]] std::string_view bytes() const;

 private:
  std::array<unsigned char, kSize> bytes_{};
};

// Where a master key is kept. The value is also the version byte of every
// blob sealed under that key, so a blob always names the store to unseal
// it with, whichever store answers today.
enum class KeySource : unsigned char { kSecretService = 1, kKeyFile = 2 };

struct SealingKey {
  KeySource source;
  MasterKey key;
};

// The key for new blobs: the Secret Service's when the service answers
// (made and stored there when it holds none), else the key file's (made
// when missing). Keys are kept in memory for the life of the process.
// While the keyring is locked both wait for its user, asking nothing.
Result<SealingKey> keyForSealing();

// The key of one store. Never makes a key: an earlier blob can only have
// been sealed under a key that already exists.
Result<MasterKey> keyForUnsealing(KeySource source);

}  // namespace qm::keys
