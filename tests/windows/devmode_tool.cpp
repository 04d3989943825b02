// The print tests' look at a printer's settings from outside the worker:
//   devmode_tool show PRINTER     the settings a print would use now, as JSON
//   devmode_tool profile PRINTER  a print profile (landscape, two copies) made
//                                 from the driver's defaults, in base64 as
//                                 config.json stores one
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <cstdio>
#include <string>

#include "base/base64.h"
#include "base/wide_windows.h"
#include "spooler_view.h"

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return 64;
  const std::string mode = qm::win::toUtf8(argv[1]);
  std::wstring name = argv[2];
  HANDLE printer = nullptr;
  if (!OpenPrinterW(name.data(), &printer, nullptr)) return 1;
  if (mode == "show") {
    const char* source = "";
    const auto block = qm::wintest::settingsInForce(printer, name, source);
    ClosePrinter(printer);
    if (block.size() < sizeof(DEVMODEW)) return 1;
    const auto* dm = reinterpret_cast<const DEVMODEW*>(block.data());
    std::puts(boost::json::serialize(boost::json::object{
                  {"source", source}, {"copies", dm->dmCopies}, {"orientation", dm->dmOrientation}})
                  .c_str());
    return 0;
  }
  const LONG size = DocumentPropertiesW(nullptr, printer, name.data(), nullptr, nullptr, 0);
  std::string block(size > 0 ? static_cast<size_t>(size) : 0, '\0');
  auto* dm = reinterpret_cast<DEVMODEW*>(block.data());
  const bool read = size > 0 && DocumentPropertiesW(nullptr, printer, name.data(), dm, nullptr, DM_OUT_BUFFER) >= 0;
  ClosePrinter(printer);
  if (!read || mode != "profile") return 1;
  dm->dmOrientation = DMORIENT_LANDSCAPE;
  dm->dmCopies = 2;
  dm->dmFields |= DM_ORIENTATION | DM_COPIES;
  block.resize(dm->dmSize + dm->dmDriverExtra);
  std::puts(qm::base64::encode(block).c_str());
  return 0;
}
