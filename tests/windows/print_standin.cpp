// The test build's stand-in for SumatraPDF (a 32-bit program, which these
// machines cannot run): the same command line and exit conventions, and it
// really prints. It takes the printer's settings the way another program
// does, the per-user default, writes what it saw to the file named by
// QM_STANDIN_RECORD (one JSON line per print), and sends the document to the
// printer through the spooler unchanged. A number of milliseconds in the
// file beside the record, with ".hold" added to its name, makes it wait that
// long before it prints.
//   print_standin -print-to PRINTER -silent -exit-when-done FILE
#include <windows.h>
#include <winspool.h>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <io.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/wide_windows.h"
#include "spooler_view.h"

namespace {

int failed(const std::string& why) {
  std::printf("print_standin: %s\n", why.c_str());
  return 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(qm::win::toUtf8(argv[i]));
  if (args.size() != 5 || args[0] != "-print-to" || args[2] != "-silent" || args[3] != "-exit-when-done") {
    return failed("usage: -print-to PRINTER -silent -exit-when-done FILE");
  }
  std::wstring name = qm::win::toWide(args[1]);
  const std::string& file = args[4];
  auto document = qm::files::readAll(file);
  if (!document) return failed(document.error().text());

  HANDLE printer = nullptr;
  if (!OpenPrinterW(name.data(), &printer, nullptr)) return failed("cannot open printer " + args[1]);
  const char* source = "";
  const std::vector<BYTE> settings = qm::wintest::settingsInForce(printer, name, source);
  if (const std::string record = qm::files::env("QM_STANDIN_RECORD"); !record.empty() && settings.size() >= sizeof(DEVMODEW)) {
    const auto* mode = reinterpret_cast<const DEVMODEW*>(settings.data());
    boost::json::object seen{{"printer", args[1]}, {"document", file}, {"source", source},
                             {"copies", mode->dmCopies}, {"orientation", mode->dmOrientation},
                             {"paperSize", mode->dmPaperSize}};
    const std::string line = boost::json::serialize(seen) + "\n";
    const int fd = qm::files::openForAppend(record);
    if (fd >= 0) {
      (void)_write(fd, line.data(), static_cast<unsigned>(line.size()));
      _close(fd);
    }
  }

  // The print tests stop a worker while its print is under way.
  if (auto hold = qm::files::readAll(qm::files::env("QM_STANDIN_RECORD") + ".hold"); hold && !hold->empty()) {
    Sleep(static_cast<DWORD>(std::stoul(*hold)));
  }

  DOC_INFO_1W job{const_cast<wchar_t*>(L"Quillmark order"), nullptr, const_cast<wchar_t*>(L"RAW")};
  DWORD written = 0;
  const bool printed = StartDocPrinterW(printer, 1, reinterpret_cast<BYTE*>(&job)) != 0 &&
                       StartPagePrinter(printer) &&
                       WritePrinter(printer, document->data(), static_cast<DWORD>(document->size()), &written) &&
                       written == document->size() && EndPagePrinter(printer) && EndDocPrinter(printer);
  ClosePrinter(printer);
  return printed ? 0 : failed("the spooler did not take the document (error " + std::to_string(GetLastError()) + ")");
}
