#pragma once

#include "base/files.h"

namespace qm {

// Whether the environment names a graphical session (X or Wayland). Without
// one nobody can answer a question or see a window, and whatever starts at a
// desktop sign-in never runs: a print box.
inline bool graphicalSessionNamed() { return !files::env("DISPLAY").empty() || !files::env("WAYLAND_DISPLAY").empty(); }

}  // namespace qm
