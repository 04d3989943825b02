#include "printjob/pending_restore.h"

#include <system_error>

#include "base/base64.h"
#include "base/files.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "base/quote.h"
#include "keys/exclusive_file.h"
#include "printerprops/printerprops.h"
#include "printjob/printjob.h"

namespace qm::printjob {
namespace {

std::string markerPath(const std::string& dataDir) { return files::join(dataDir, kPendingRestoreFile); }

}  // namespace

std::string encodePendingRestore(const PendingRestore& marker) {
  json::Writer writer;
  writer.beginObject();
  writer.key("printerName").string(marker.PrinterName);
  writer.key("devModeBase64").string(marker.DevModeBase64);
  writer.endObject();
  return writer.take();
}

Result<PendingRestore> decodePendingRestore(std::string_view json) {
  auto document = json::parse(json);
  if (!document) return std::unexpected(document.error());
  auto reader = json::readObject(*document, "printjob.pendingRestore");
  if (!reader) return std::unexpected(reader.error());
  PendingRestore marker;
  if (auto s = reader->field("printerName", marker.PrinterName); !s) return std::unexpected(s.error());
  if (auto s = reader->field("devModeBase64", marker.DevModeBase64); !s) return std::unexpected(s.error());
  return marker;
}

Status recordPendingRestore(const std::string& dataDir, const std::string& printer, std::string_view settings) {
  // Appears whole or not at all: a crash mid-write cannot leave a marker
  // that the next start would discard as corrupt, and a marker already
  // there is never replaced.
  auto written = keys::createExclusive(markerPath(dataDir), encodePendingRestore({printer, base64::encode(settings)}));
  if (!written && written.error().code == std::errc::file_exists) {
    return fail("an earlier marker is still waiting to be restored", std::make_error_code(std::errc::file_exists));
  }
  return written;
}

void clearPendingRestore(const std::string& dataDir) {
  auto removed = files::remove(markerPath(dataDir));
  if (!removed && !removed.error().isNotFound()) {
    log::print("WARNING: failed to clear pending printer restore marker: {}", removed.error().message);
  }
}

void ReconcileStartup(const std::string& dataDir) {
  auto text = files::readAll(markerPath(dataDir));
  if (!text) {
    if (!text.error().isNotFound()) {
      log::print("WARNING: failed to check for a pending printer default restore: {}", text.error().message);
    }
    return;
  }
  auto marker = decodePendingRestore(*text);
  if (!marker) {
    log::print("WARNING: pending printer restore marker is corrupt, discarding: {}", marker.error().message);
    clearPendingRestore(dataDir);
    return;
  }
  auto settings = base64::decode(marker->DevModeBase64);
  if (!settings) {
    log::print("WARNING: pending printer restore marker has invalid data, discarding: {}", settings.error().message);
    clearPendingRestore(dataDir);
    return;
  }
  const std::string printer = quote::quote(marker->PrinterName);
  log::print(
      "previous run left printer {} with a temporary Quillmark override applied as its default (likely an unclean "
      "shutdown mid-print) -- restoring its real default now",
      printer);
  if (auto restored = printerprops::ApplyAsDefault(marker->PrinterName, *settings); !restored) {
    log::print("WARNING: failed to restore printer {}'s default, will retry next startup: {}", printer,
               restored.error().message);
    return;
  }
  clearPendingRestore(dataDir);
  log::print("restored printer {}'s real default", printer);
}

}  // namespace qm::printjob
