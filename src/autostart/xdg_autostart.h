#pragma once

#include <string>

#include "base/result.h"

// The XDG autostart entry, the switch where a desktop session starts things.
namespace qm::autostart::xdg {

// $XDG_CONFIG_HOME, else ~/.config; a relative value counts as unset, as the
// XDG base directory rules say.
Result<std::string> configHome();

// Whether the entry exists, is not hidden and names program (links resolved
// on both sides).
Result<bool> isEnabledFor(const std::string& program);
Status enableFor(const std::string& executable);
// A missing entry is success.
Status disable();

}  // namespace qm::autostart::xdg
