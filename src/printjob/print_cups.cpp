#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"
#include "printerprops/options_block.h"
#include "printers/printers.h"
#include "printjob/printjob.h"

namespace qm::printjob {
namespace {

// The document's first bytes, as many as the PDF check looks at.
Result<std::string> head(const std::string& document) {
  Fd fd(::open(document.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(systemError("open " + document, errno));
  std::string bytes(1024, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(systemError("read " + document, errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

}  // namespace

// CUPS takes a profile's options per job, so the defaults that other
// programs print with are never touched.
Result<Submission> PrintWithSettings(const std::string& /*dataDir*/, const std::string& document,
                                     const std::string& printer, std::string_view profile) {
  if (printer.empty()) return fail("no printer specified");
  auto bytes = head(document);
  if (!bytes) return std::unexpected(bytes.error());
  if (!looksLikePdf(*bytes)) return fail("the document is not a PDF");
  printerprops::Options options;
  if (!profile.empty()) {
    auto decoded = printerprops::decodeOptions(profile);
    if (!decoded) return failWrap("apply Quillmark print settings", decoded.error());
    options = std::move(*decoded);
  }
  // Without the state (no such queue, no answer) lp decides and says why.
  std::optional<std::string> stoppedBecause;
  if (auto states = printers::QueueStates(); states) {
    if (auto it = states->find(printer); it != states->end()) {
      if (!it->second.acceptingJobs) return fail("printer is not accepting jobs");
      if (it->second.activity == printers::QueueState::Activity::Stopped) stoppedBecause = printers::reasonOf(it->second);
    }
  }
  auto submitted = Print(document, printer, options);
  if (submitted) submitted->stoppedBecause = std::move(stoppedBecause);
  return submitted;
}

}  // namespace qm::printjob
