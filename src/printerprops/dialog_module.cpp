#include "desktop/desktop.h"
#include "printerprops/printerprops.h"

namespace qm::printerprops {

Result<std::optional<std::string>> PromptForSettings(std::uintptr_t owner, const std::string& printer,
                                                     const std::optional<std::string>& input) {
  const auto* desktop = desktop::module();
  if (!desktop) return fail("no desktop session to show the printer's settings in");
  return desktop->promptForSettings(owner, printer, input);
}

}  // namespace qm::printerprops
