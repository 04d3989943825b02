#include <chrono>
#include <string_view>

#include <fmt/format.h>

#include "base/context.h"
#include "base/process.h"
#include "printjob/printjob.h"

namespace qm::printjob {
namespace {

constexpr std::chrono::seconds kPrintLimit{90};

std::string_view trimEnd(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

}  // namespace

Status Print(const std::string& document, const std::string& printer) {
  if (printer.empty()) return fail("no printer specified");
  // An argument is a C string: a NUL would cut the printer's name short and
  // send the document somewhere else.
  if (printer.find('\0') != std::string::npos || document.find('\0') != std::string::npos) {
    return fail("lp: invalid argument ()");
  }
  // "--" keeps a document name that starts with '-' from reading as an option.
  const process::Command command{
      .argv = {"lp", "-d", printer, "--", document},
      .capture = process::Capture::Combined,
      .timeout = kPrintLimit,
  };
  auto outcome = process::run(command, background());
  if (!outcome) return fail(fmt::format("lp: {} ()", outcome.error().message), outcome.error().code);
  auto status = outcome->status();
  if (status) return {};
  return fail(fmt::format("lp: {} ({})", status.error().message, trimEnd(outcome->output)), status.error().code);
}

}  // namespace qm::printjob
