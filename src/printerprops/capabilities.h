#pragma once

#include <string>

#include "base/result.h"
#include "printerprops/settings_form.h"

namespace qm::printerprops {

// What the printer supports and its defaults, for the options the settings
// dialog offers. Failures read "open printer "NAME": cause".
Result<Capabilities> readCapabilities(const std::string& printer);

}  // namespace qm::printerprops
