#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "keys/master_key.h"

namespace qm::keys {

namespace secret_service {

// None of these calls ever asks the user anything (no unlock, no new keyring).

// The stored key text, or nothing when the service answers that it holds
// none. An error means the service did not answer, or, when isLocked(), that
// the keyring holding the key (or, with none found, the default one) is
// locked. The caller wipes the text.
Result<std::optional<std::string>> lookup();

// Stores the key text in the default collection, replacing an earlier one.
// A service with no default collection is one that did not answer; a locked
// one gives an error for which isLocked() is true.
Status store(std::string_view keyText);

// Deletes the stored key; none stored is no error.
Status clear();

// A locked keyring: only the user can unlock it, and until then nothing may
// stand in for the key it holds (no new key, no key file).
Error lockedError();
bool isLocked(const Error& error);

}  // namespace secret_service

namespace key_file {

// $XDG_STATE_HOME/quillmark-worker/sealing.key, with $HOME/.local/state when
// XDG_STATE_HOME is unset or not absolute. Outside the data directory, so
// that a copy of the data directory does not carry its own key.
Result<std::string> path();

// The key in the file; a missing file gives an error whose isNotFound() is
// true. A file of any other size than a key's is an error, never replaced.
Result<MasterKey> read(const std::string& path);

// Makes the file (0600, directories 0700) with a new key, unless another
// process made it first; gives the key the file holds either way.
Result<MasterKey> create(const std::string& path);

// Overwrites and deletes the file, and its folder when that is left empty;
// a missing file is no error.
Status remove(const std::string& path);

}  // namespace key_file

}  // namespace qm::keys
