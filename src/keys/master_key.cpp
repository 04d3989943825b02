#include "keys/master_key.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "base/base64.h"
#include "base/log.h"
#include "keys/key_stores.h"
#include "keys/ossl.h"

namespace qm::keys {

Result<MasterKey> MasterKey::random() {
  MasterKey key;
  if (RAND_bytes(key.bytes_.data(), static_cast<int>(kSize)) != 1) {
    return std::unexpected(opensslError("random sealing key"));
  }
  return key;
}

Result<MasterKey> MasterKey::fromBytes(std::string_view bytes) {
  if (bytes.size() != kSize) {
    return fail(fmt::format("holds {} bytes instead of a {}-byte key", bytes.size(), kSize));
  }
  MasterKey key;
  bytes.copy(reinterpret_cast<char*>(key.bytes_.data()), kSize);
  return key;
}

std::string_view MasterKey::bytes() const {
  return {reinterpret_cast<const char*>(bytes_.data()), kSize};
}

namespace {

struct Cache {
  std::mutex mutex;
  std::optional<MasterKey> secretService;
  std::optional<MasterKey> keyFile;
  std::string keyFilePath;
  bool warned = false;
};

Cache& cache() {
  static Cache instance;
  return instance;
}

Result<MasterKey> decodeStored(std::string& text) {
  auto bytes = base64::decode(text);
  wipe(text);
  if (!bytes) return fail("the Secret Service holds a damaged sealing key");
  auto key = MasterKey::fromBytes(*bytes);
  wipe(*bytes);
  if (!key) return failWrap("the Secret Service's sealing key", key.error());
  return key;
}

Result<MasterKey> makeInSecretService() {
  auto key = MasterKey::random();
  if (!key) return key;
  std::string text = base64::encode(key->bytes());
  auto saved = secret_service::store(text);
  wipe(text);
  if (!saved) return std::unexpected(saved.error());
  return key;
}

Result<MasterKey> storedOrMade(bool create) {
  auto stored = secret_service::lookup();
  if (!stored) return std::unexpected(stored.error());
  if (*stored) return decodeStored(**stored);
  return create ? makeInSecretService() : fail("no sealing key in the Secret Service");
}

constexpr auto kLockedRetry = std::chrono::seconds(5);

// A locked keyring waits for its user, who alone may unlock it: sealing
// shows no dialog, and neither a new key nor the key file may stand in for
// the one the keyring holds. Said once, then tried again every 5 s.
Result<MasterKey> onceUnlocked(bool create) {
  bool told = false;
  for (;;) {
    auto key = storedOrMade(create);
    if (key || !secret_service::isLocked(key.error())) return key;
    if (!told) {
      log::line("sealing: the keyring holding the sealing key is locked; unlock the login keyring to go on "
                "(trying again every 5 s)");
      told = true;
    }
    std::this_thread::sleep_for(kLockedRetry);
  }
}

Result<MasterKey> secretServiceKey(Cache& c, bool create) {
  if (c.secretService) return *c.secretService;
  auto key = onceUnlocked(create);
  if (key) c.secretService = *key;
  return key;
}

Result<MasterKey> keyFileKey(Cache& c, bool create) {
  if (c.keyFile) return *c.keyFile;
  auto path = key_file::path();
  if (!path) return std::unexpected(path.error());
  auto key = key_file::read(*path);
  if (!key && key.error().isNotFound() && create) key = key_file::create(*path);
  if (!key) return key;
  c.keyFile = *key;
  c.keyFilePath = *path;
  return key;
}

}  // namespace

Result<SealingKey> keyForSealing() {
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  // Whatever kept the service from giving a key, the key file still seals
  // safely, and blobs it seals stay readable when the service is back.
  if (auto key = secretServiceKey(c, true)) return SealingKey{KeySource::kSecretService, *key};
  auto key = keyFileKey(c, true);
  if (!key) return std::unexpected(key.error());
  if (!c.warned) {
    log::print("WARNING: no Secret Service answered; sealing key kept in {}", c.keyFilePath);
    c.warned = true;
  }
  return SealingKey{KeySource::kKeyFile, *key};
}

Status RemoveSealingKeys() {
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  c.secretService.reset();
  c.keyFile.reset();
  std::string problems;
  auto note = [&](const Error& error) { problems += (problems.empty() ? "" : "; ") + error.text(); };
  if (auto cleared = secret_service::clear(); !cleared) note(cleared.error());
  if (auto path = key_file::path(); !path) {
    note(path.error());
  } else if (auto removed = key_file::remove(*path); !removed) {
    note(removed.error());
  }
  if (!problems.empty()) return fail(problems);
  return {};
}

Result<MasterKey> keyForUnsealing(KeySource source) {
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  return source == KeySource::kKeyFile ? keyFileKey(c, false) : secretServiceKey(c, false);
}

}  // namespace qm::keys
