#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/result.h"

namespace qm::files {

// Whole-file read; a missing file gives an error whose isNotFound() is true.
// Texts read like "open PATH: No such file or directory".
Result<std::string> readAll(const std::string& path);

// The same for at most the first limit bytes.
Result<std::string> readPrefix(const std::string& path, std::size_t limit);

// Creates or truncates path with the given mode (applied even when the file
// existed) and writes data whole; never through a symlink at path. On
// Windows the file takes its folder's access rights, which for the user's
// own folders are the user's alone; mode is not used there.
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

// Whether the system answers that nothing, not even a link, is at path.
bool isAbsent(const std::string& path);

bool isDirectory(const std::string& path);

// The size of the plain file at path; nothing for a folder or a missing file.
std::optional<std::uint64_t> regularFileSize(const std::string& path);

// Creates a new owner-only file at path and writes data whole; never
// through a link, never over anything already there (the error's code is
// then file_exists). A file cut short (a full disk) is removed again.
Status createNew(const std::string& path, std::string_view data);

// The longest file name the folder's file system takes, in bytes (255 when
// it does not say).
std::size_t maxNameLength(const std::string& folder);

// The path with its symbolic links, "." and ".." resolved as far as it
// exists and the rest cleaned lexically, so that two names of one place
// compare equal (a home reached through a link); the path itself when it
// cannot be resolved.
std::string resolve(const std::string& path);

std::string join(std::string_view dir, std::string_view name);

// Value of an environment variable, empty when unset.
std::string env(const char* name);

// The user's temporary directory: $TMPDIR, else /tmp (on Windows, the
// system's answer for the user).
std::string tempDir();

// A descriptor for appending to path, created owner-only when missing and
// not inherited by children; -1 when it cannot be opened.
int openForAppend(const std::string& path);

}  // namespace qm::files
