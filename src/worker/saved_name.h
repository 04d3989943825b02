#pragma once

#include <string>

// Where a saved copy of a job's document goes inside its folder.
namespace qm::worker {

// The name, without directory, under which a copy wished to be called wish
// is saved into folder: cleaned of characters no file name may hold, ending
// in ".pdf", and numbered "name (2).pdf" onwards past names already taken.
// An empty wish gets the local date and time.
std::string savedFileName(const std::string& folder, const std::string& wish);

// Joined and lexically cleaned ("a/./b/../c" → "a/c"), so log lines show the
// plain path.
std::string cleanJoin(const std::string& dir, const std::string& name);

}  // namespace qm::worker
