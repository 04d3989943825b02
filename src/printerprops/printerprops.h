#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

// A printer's default print settings as one opaque byte block: read the
// block a print would use now, and make a block the default. On CUPS the
// block holds the queue's options as this user sees them (the server's
// defaults with the user's lpoptions over them), and applying it rewrites the
// user's lpoptions for the queue. Printing never applies a block: a profile
// goes to its one job as options; applying is left to putting back what an
// earlier version swapped in.
// Names are exact; a name holding a NUL byte fails before CUPS is asked.
namespace qm::printerprops {

// Failures read "open printer "NAME": cause".
Result<std::string> CurrentDefault(const std::string& printer);

// Replaces the user's options for the printer with the block's. Options
// equal to the server's own defaults are not stored, so applying the block
// CurrentDefault gave restores exactly the state it was read from.
Status ApplyAsDefault(const std::string& printer, std::string_view block);

// The printer's settings dialog, modal to the owner window (a GtkWindow*
// as an integer; 0 for none), opened on the given block or else on the
// current defaults. The accepted block, or nullopt when the user cancelled.
// Callable from any thread but the window's, which must keep running.
Result<std::optional<std::string>> PromptForSettings(std::uintptr_t owner, const std::string& printer,
                                                     const std::optional<std::string>& input);

}  // namespace qm::printerprops
