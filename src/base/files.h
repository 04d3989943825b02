#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/result.h"

namespace qm::files {

// Whole-file read; a missing file gives an error whose isNotFound() is true.
// Texts read like "open PATH: No such file or directory".
Result<std::string> readAll(const std::string& path);

// Creates or truncates path with the given mode (applied even when the file
// existed) and writes data whole; never through a symlink at path.
Status writeAll(const std::string& path, std::string_view data, mode_t mode);

// Writes data beside path (path + ".tmp") and renames it over path, so that
// a reader sees the old file or the new one, never half of one. No temporary
// file is left on failure.
Status replaceWhole(const std::string& path, std::string_view data, mode_t mode);

// Creates the directory and its missing parents; new ones get mode.
Status makeDirs(const std::string& path, mode_t mode);

// rename(2) with an "rename OLD NEW: cause" text.
Status rename(const std::string& from, const std::string& to);

// unlink(2); a missing file is an error whose isNotFound() is true.
Status remove(const std::string& path);

bool exists(const std::string& path);

// The path with its symbolic links, "." and ".." resolved as far as it
// exists and the rest cleaned lexically, so that two names of one place
// compare equal (a home reached through a link); the path itself when it
// cannot be resolved.
std::string resolve(const std::string& path);

std::string join(std::string_view dir, std::string_view name);

// Value of an environment variable, empty when unset.
std::string env(const char* name);

// The user's temporary directory: $TMPDIR, else /tmp.
std::string tempDir();

}  // namespace qm::files
