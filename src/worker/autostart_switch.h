#pragma once

#include <optional>
#include <span>

namespace qm::worker {

// "--autostart on|off" as the first argument: sets the start-at-sign-in
// switch, prints "autostart: on" or "autostart: off" as read back and gives
// the exit status 0; 1 with the cause on standard error when the switch
// cannot be set or read; 2 with a usage line for a missing or other value.
// Nothing when the first argument is something else.
std::optional<int> runAutostartSwitch(std::span<char* const> args);

}  // namespace qm::worker
