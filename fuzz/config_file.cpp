// config.json as the worker reads it: whatever it accepts, it writes back so
// that the next read gives the same settings.
#include <cstddef>
#include <cstdint>
#include <tuple>

#include "config/config.h"
#include "fuzz_home.h"

namespace {

auto fields(const qm::config::ConfigData& d) {
  return std::tie(d.ShopDomain, d.PairingKey, d.WorkerID, d.ConnectionTokenEncrypted, d.LegacyConnectionToken,
                  d.CloudURL, d.CloudHTTPURL, d.HiddenPrinters, d.DownloadPaths, d.AutoUpdate,
                  d.PrinterPrintProfiles);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto decoded = qm::config::Decode(qm::fuzz::text(data, size));
  if (!decoded) return 0;
  auto again = qm::config::Decode(qm::config::Encode(*decoded));
  if (!again) qm::fuzz::broken("its own encoding does not decode");
  if (fields(*again) != fields(*decoded)) qm::fuzz::broken("settings changed through a save");
  return 0;
}
