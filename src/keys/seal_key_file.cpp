/*
 * Keeps the sealing key as raw bytes in a file under the user's state folder. path() works out the
 * name that read(), create() and remove() are given; create() falls back on read() when the file
 * is already there.
 */
#include <unistd.h>

#include "base/files.h"
#include "keys/exclusive_file.h"
#include "keys/key_stores.h"
#include "keys/keys.h"
#include "keys/ossl.h"

namespace qm::keys::key_file {

Result<std::string> path() {
  std::string base = files::env("XDG_STATE_HOME");
  // XDG has relative values ignored.
  if (base.empty() || base.front() != '/') {
    std::string home = files::env("HOME");
    if (home.empty()) return fail("no home directory for the sealing key file");
    base = files::join(home, ".local/state");
  }
  return files::join(files::join(base, "quillmark-worker"), "sealing.key");
}

Result<MasterKey> read(const std::string& path) {
  auto bytes = files::readAll(path);
  if (!bytes) return failWrap("read sealing key", bytes.error());
  auto key = MasterKey::fromBytes(*bytes);
  // Wiped before the error check, so bytes of a wrong length are overwritten too.
  wipe(*bytes);
  if (!key) return failWrap("sealing key file " + path, key.error());
  return key;
}

Result<MasterKey> create(const std::string& path) {
  std::string dir = path.substr(0, path.rfind('/'));
  if (auto made = files::makeDirs(dir, 0700); !made) return failWrap("make sealing key file", made.error());
  auto key = MasterKey::random();
  if (!key) return key;
  auto created = createExclusive(path, key->bytes());
  if (created) return key;
  // Someone else made the file first: the key on disk wins and the one made here is dropped, or
  // blobs sealed under it could not be unsealed later.
  if (created.error().code == std::errc::file_exists) return read(path);
  return failWrap("make sealing key file", created.error());
}

Status remove(const std::string& path) {
  if (auto removed = SecureDelete(path); !removed) return failWrap("remove sealing key", removed.error());
  // Only an empty folder goes; anything else in it is not ours to remove.
  (void)::rmdir(path.substr(0, path.rfind('/')).c_str());
  return {};
}

}  // namespace qm::keys::key_file
