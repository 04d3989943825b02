#include <windows.h>
#include <winspool.h>

#include <fmt/format.h>

#include <future>
#include <memory>
#include <thread>

#include "base/wide_windows.h"
#include "printers/printers.h"

namespace qm::printers {
namespace {

// Local printers and this user's printer connections, in the spooler's order.
constexpr DWORD kWhich = PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS;

// The spooler's answer at the given level, as raw structures.
Result<std::vector<BYTE>> enumerate(DWORD level, DWORD& count) {
  std::vector<BYTE> buffer;
  DWORD needed = 0;
  count = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (EnumPrintersW(kWhich, nullptr, level, buffer.data(), static_cast<DWORD>(buffer.size()), &needed, &count)) {
      return buffer;
    }
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return std::unexpected(win::lastError("EnumPrintersW"));
    // The list can grow between the two calls.
    buffer.resize(needed);
  }
  return std::unexpected(win::lastError("EnumPrintersW"));
}

Result<std::vector<std::string>> names() {
  DWORD count = 0;
  auto buffer = enumerate(4, count);
  if (!buffer) return failWrap("Get-Printer", buffer.error());
  std::vector<std::string> out;
  const auto* info = reinterpret_cast<const PRINTER_INFO_4W*>(buffer->data());
  for (DWORD i = 0; i < count; ++i) {
    if (info[i].pPrinterName != nullptr) out.push_back(win::toUtf8(info[i].pPrinterName));
  }
  return out;
}

// The status bits a merchant can act on, in the words CUPS uses for them.
std::string statusReasons(DWORD status) {
  static constexpr std::pair<DWORD, const char*> kReasons[] = {
      {PRINTER_STATUS_PAUSED, "paused"},
      {PRINTER_STATUS_ERROR, "error"},
      {PRINTER_STATUS_PAPER_JAM, "media-jam"},
      {PRINTER_STATUS_PAPER_OUT, "media-empty"},
      {PRINTER_STATUS_PAPER_PROBLEM, "media-needed"},
      {PRINTER_STATUS_OFFLINE, "offline"},
      {PRINTER_STATUS_OUTPUT_BIN_FULL, "output-area-full"},
      {PRINTER_STATUS_NOT_AVAILABLE, "not-available"},
      {PRINTER_STATUS_NO_TONER, "toner-empty"},
      {PRINTER_STATUS_TONER_LOW, "toner-low"},
      {PRINTER_STATUS_DOOR_OPEN, "door-open"},
      {PRINTER_STATUS_USER_INTERVENTION, "user-intervention-required"},
      {PRINTER_STATUS_PENDING_DELETION, "deleting"},
  };
  std::string out;
  for (const auto& [bit, name] : kReasons) {
    if (!(status & bit)) continue;
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

}  // namespace

Result<std::vector<std::string>> listWithin(std::chrono::milliseconds bound) {
  // A spooler that stopped answering must not hold the connection loop: the
  // listing runs on a thread of its own, left behind when it overruns.
  auto task = std::make_shared<std::packaged_task<Result<std::vector<std::string>>()>>(names);
  auto listed = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  if (listed.wait_for(bound) != std::future_status::ready) {
    return fail(fmt::format("Get-Printer: no answer from the print spooler within {} seconds",
                            std::chrono::duration_cast<std::chrono::seconds>(bound).count()));
  }
  return listed.get();
}

Result<std::map<std::string, QueueState>> QueueStates() {
  DWORD count = 0;
  auto buffer = enumerate(2, count);
  if (!buffer) return failWrap("printer state", buffer.error());
  std::map<std::string, QueueState> states;
  const auto* info = reinterpret_cast<const PRINTER_INFO_2W*>(buffer->data());
  for (DWORD i = 0; i < count; ++i) {
    if (info[i].pPrinterName == nullptr) continue;
    const DWORD status = info[i].Status;
    QueueState state;
    if (status & (PRINTER_STATUS_PAUSED | PRINTER_STATUS_ERROR | PRINTER_STATUS_OFFLINE)) {
      state.activity = QueueState::Activity::Stopped;
    } else if (status & (PRINTER_STATUS_PRINTING | PRINTER_STATUS_PROCESSING)) {
      state.activity = QueueState::Activity::Printing;
    }
    state.acceptingJobs = !(status & PRINTER_STATUS_PENDING_DELETION);
    state.reason = statusReasons(status);
    states.insert_or_assign(win::toUtf8(info[i].pPrinterName), std::move(state));
  }
  return states;
}

}  // namespace qm::printers
