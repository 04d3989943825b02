#include "autostart/autostart.h"
#include "autostart/systemd_unit.h"
#include "autostart/xdg_autostart.h"
#include "base/process.h"

namespace qm::autostart {

Result<bool> IsEnabled() {
  auto running = process::executablePath();
  if (!running) return failWrap("resolve executable path", running.error());
  return systemd_unit::isTheSwitch() ? systemd_unit::isEnabledFor(*running) : xdg::isEnabledFor(*running);
}

Status Enable() {
  auto exe = process::executablePath();
  if (!exe) return failWrap("resolve executable path", exe.error());
  return EnableFor(*exe);
}

Status EnableFor(const std::string& executable) {
  if (!systemd_unit::isTheSwitch()) return xdg::enableFor(executable);
  auto enabled = systemd_unit::enableFor(executable);
  if (enabled) systemd_unit::explainStartAtBoot();
  return enabled;
}

Status Disable() {
  // Off means neither starts it, whichever this session would have used:
  // a box set up from a desktop may later run without one, and the reverse.
  auto unit = systemd_unit::disable();
  auto entry = xdg::disable();
  return !unit ? unit : entry;
}

}  // namespace qm::autostart
