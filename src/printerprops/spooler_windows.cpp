#include <windows.h>
#include <winspool.h>

#include <fmt/format.h>

#include "base/quote.h"
#include "base/wide_windows.h"
#include "printerprops/devmode.h"
#include "printerprops/printerprops.h"

namespace qm::printerprops {
namespace {

// A printer handle, closed on every way out; the close's result is of no interest.
class Printer {
 public:
  explicit Printer(HANDLE handle) : handle_(handle) {}
  Printer(const Printer&) = delete;
  Printer& operator=(const Printer&) = delete;
  ~Printer() { ClosePrinter(handle_); }
  [[nodiscard]] HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

Result<std::wstring> wideName(const std::string& printer) {
  if (printer.find('\0') != std::string::npos) return fail("invalid argument: the printer name holds a NUL byte");
  return win::toWide(printer);
}

Result<std::unique_ptr<Printer>> openPrinter(const std::wstring& name, const std::string& printer) {
  HANDLE handle = nullptr;
  if (!OpenPrinterW(const_cast<wchar_t*>(name.c_str()), &handle, nullptr)) {
    return std::unexpected(win::lastError(fmt::format("OpenPrinter {}", quote::quote(printer))));
  }
  return std::make_unique<Printer>(handle);
}

struct Answer {
  LONG result = 0;
  std::string block;
};

// One DocumentPropertiesW call with an output block of the size the driver asks for.
Result<Answer> documentProperties(HWND owner, const Printer& handle, std::wstring& name, const std::string& printer,
                                  const std::optional<std::string>& input, DWORD mode) {
  const LONG size = DocumentPropertiesW(nullptr, handle.get(), name.data(), nullptr, nullptr, 0);
  if (size <= 0) return fail(fmt::format("DocumentProperties: couldn't determine buffer size for {}", quote::quote(printer)));
  std::string out(static_cast<size_t>(size), '\0');
  std::string in = input.value_or(std::string());
  Answer answer;
  answer.result = DocumentPropertiesW(owner, handle.get(), name.data(), reinterpret_cast<DEVMODEW*>(out.data()),
                                      input ? reinterpret_cast<DEVMODEW*>(in.data()) : nullptr, mode);
  out.resize(meaningfulLength(out));
  answer.block = std::move(out);
  return answer;
}

}  // namespace

Result<std::string> CurrentDefault(const std::string& printer) {
  auto name = wideName(printer);
  if (!name) return std::unexpected(name.error());
  auto handle = openPrinter(*name, printer);
  if (!handle) return std::unexpected(handle.error());
  auto answer = documentProperties(nullptr, **handle, *name, printer, std::nullopt, DM_OUT_BUFFER);
  if (!answer) return std::unexpected(answer.error());
  if (answer->result < 0) return fail(fmt::format("DocumentProperties failed: {}", answer->result));
  return std::move(answer->block);
}

// The driver checks and completes the block first; the result becomes this
// user's default for the printer (level 9), which every other program,
// the PDF program among them, prints with. DM_UPDATE alone changes the
// default only inside the calling process.
Status ApplyAsDefault(const std::string& printer, std::string_view block) {
  auto name = wideName(printer);
  if (!name) return std::unexpected(name.error());
  auto handle = openPrinter(*name, printer);
  if (!handle) return std::unexpected(handle.error());
  auto answer = documentProperties(nullptr, **handle, *name, printer, std::string(block), DM_IN_BUFFER | DM_OUT_BUFFER);
  if (!answer) return std::unexpected(answer.error());
  if (answer->result < 0) return fail(fmt::format("DocumentProperties failed: {}", answer->result));
  PRINTER_INFO_9W info{reinterpret_cast<DEVMODEW*>(answer->block.data())};
  if (!SetPrinterW(handle->get()->get(), 9, reinterpret_cast<BYTE*>(&info), 0)) {
    return std::unexpected(win::lastError(fmt::format("SetPrinter {}", quote::quote(printer))));
  }
  return {};
}

// Opens on the given block (DM_IN_BUFFER), so the dialog shows the profile
// being edited rather than the printer's defaults.
Result<std::optional<std::string>> PromptForSettings(std::uintptr_t owner, const std::string& printer,
                                                     const std::optional<std::string>& input) {
  auto name = wideName(printer);
  if (!name) return std::unexpected(name.error());
  auto handle = openPrinter(*name, printer);
  if (!handle) return std::unexpected(handle.error());
  const DWORD mode = DM_IN_PROMPT | DM_OUT_BUFFER | (input ? DM_IN_BUFFER : 0);
  auto answer = documentProperties(reinterpret_cast<HWND>(owner), **handle, *name, printer, input, mode);
  if (!answer) return std::unexpected(answer.error());
  if (answer->result == IDOK) return std::optional<std::string>(std::move(answer->block));
  if (answer->result == 0 || answer->result == IDCANCEL) return std::optional<std::string>();
  return fail(fmt::format("DocumentProperties dialog failed: {}", answer->result));
}

}  // namespace qm::printerprops
