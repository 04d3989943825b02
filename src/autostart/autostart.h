#pragma once

#include <string>

#include "base/result.h"

// Start at sign-in, per user. On Linux the switch depends on the session:
// with a graphical one it is an XDG autostart entry,
// quillmark-worker.desktop in $XDG_CONFIG_HOME/autostart (else
// ~/.config/autostart): the per-user settings folder stands where Windows
// keeps APPDATA, as for the data directory. Its Exec value is the
// executable's full path in double quotes, as Windows' Run value holds it.
// On a box that systemd runs and that has no graphical session, where
// nothing reads that entry, it is the systemd user unit (systemd_unit.h).
namespace qm::autostart {

// The autostart entry's path; an error when neither XDG_CONFIG_HOME nor HOME
// is set.
Result<std::string> EntryPath();

// Whether the switch is on. For the entry: it exists and its Exec value is
// the running executable's path in double quotes, as Enable writes it, with
// links resolved on both sides: a home reached through a link names the same
// file. A missing entry is "off" without error, and so is one the desktop
// hid (Hidden=true, how desktops switch one off). The unit likewise names
// the running executable and is enabled. "resolve executable path: CAUSE"
// when the running executable has no path.
Result<bool> IsEnabled();

// Turns the switch on for the running executable.
Status Enable();
// The same for the given executable (the installer's copy).
Status EnableFor(const std::string& executable);

// Turns every switch off (on Linux both the entry and the unit); missing
// ones are success.
Status Disable();

}  // namespace qm::autostart
