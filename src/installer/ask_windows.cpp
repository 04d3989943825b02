#include <windows.h>

#include "base/wide_windows.h"
#include "installer/platform.h"

namespace qm::installer {

// A box that cannot be shown returns 0, which counts as No.
bool askYesNo(const std::string& title, const std::string& text) {
  return MessageBoxW(nullptr, win::toWide(text).c_str(), win::toWide(title).c_str(),
                     MB_YESNO | MB_ICONQUESTION | MB_TOPMOST) == IDYES;
}

}  // namespace qm::installer
