// The worker's "printer settings" action outside the window, for the test of
// the driver's dialog under Wine: opens the printing-preferences dialog for
// PRINTER with no owner window, stores what the user accepts in the config
// file at CONFIG, and prints the stored profile's orientation and copies as
// JSON, or "none".
//   printer_prefs PRINTER CONFIG
#include <windows.h>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <cstdio>
#include <string>

#include "base/base64.h"
#include "base/wide_windows.h"
#include "config/config.h"
#include "printerprops/printerprops.h"
#include "trayui/bridge.h"
#include "worker/printer_settings.h"

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return 64;
  const std::string printer = qm::win::toUtf8(argv[1]);
  const std::string path = qm::win::toUtf8(argv[2]);
  auto config = qm::config::Load(path);
  if (!config) return 1;
  qm::worker::openPrinterPropertiesFlow(**config, path, printer, qm::trayui::bridge(),
                                        qm::printerprops::PromptForSettings);
  const auto stored = (*config)->GetPrinterProfile(printer);
  const auto block = qm::base64::decode(stored.value_or(""));
  if (!stored || !block || block->size() < sizeof(DEVMODEW)) {
    std::puts("none");
    return 0;
  }
  const auto* dm = reinterpret_cast<const DEVMODEW*>(block->data());
  std::puts(boost::json::serialize(boost::json::object{{"orientation", dm->dmOrientation}, {"copies", dm->dmCopies}})
                .c_str());
  return 0;
}
