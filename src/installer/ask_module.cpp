#include "desktop/desktop.h"
#include "installer/platform.h"

namespace qm::installer {

// With no display (a print box) nobody could answer: No.
bool askYesNo(const std::string& title, const std::string& text) {
  const auto* desktop = desktop::module();
  return desktop && desktop->askYesNo(title, text);
}

}  // namespace qm::installer
