#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/result.h"

namespace qm::config {

// One named save folder.
struct DownloadPath {
  std::string Name;
  std::string Path;

  friend bool operator==(const DownloadPath&, const DownloadPath&) = default;
};

// The stored fields, in the order of the keys in config.json.
struct ConfigData {
  std::string ShopDomain{};
  std::string PairingKey{};
  std::int64_t WorkerID = 0;
  std::string ConnectionToken{};  // in memory only; sealed on every save
  std::string ConnectionTokenEncrypted{};
  std::string LegacyConnectionToken{};  // "connectionToken" of older files
  std::string CloudURL{};
  std::string CloudHTTPURL{};
  std::vector<std::string> HiddenPrinters{};
  std::vector<DownloadPath> DownloadPaths{};
  bool AutoUpdate = false;
  std::map<std::string, std::string> PrinterPrintProfiles{};
};

struct Identity {
  std::string shopDomain;
  std::int64_t workerId = 0;
  std::string connectionToken;
  std::string pairingKey;
};

// The one settings record of the process, shared by reference by every flow.
// Every method holds the record's lock for its whole body; Save holds it for a
// whole save. Lists are copied in and out so no caller shares their storage.
class Config {
 public:
  explicit Config(ConfigData data = {}) : data_(std::move(data)) {}
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  [[nodiscard]] bool IsPaired() const;
  [[nodiscard]] Identity GetIdentity() const;
  [[nodiscard]] std::string GetShopDomain() const;
  void SetPaired(const std::string& shopDomain, std::int64_t workerId, const std::string& token);
  void SetWorkerCredentials(std::int64_t workerId, const std::string& token);
  void ClearIdentity();

  [[nodiscard]] std::vector<DownloadPath> GetDownloadPaths() const;
  void SetDownloadPaths(std::vector<DownloadPath> paths);
  // The path of the first folder named exactly name; none when no folder has
  // that name. The cloud names folders, it never gives a path.
  [[nodiscard]] std::optional<std::string> ResolveDownloadPath(const std::string& name) const;

  [[nodiscard]] std::vector<std::string> GetHiddenPrinters() const;
  void SetHiddenPrinters(std::vector<std::string> printers);

  [[nodiscard]] bool GetAutoUpdate() const;
  void SetAutoUpdateField(bool on);

  [[nodiscard]] std::optional<std::string> GetPrinterProfile(const std::string& printer) const;
  [[nodiscard]] bool HasPrinterProfile(const std::string& printer) const;
  void SetPrinterProfile(const std::string& printer, const std::string& profile);
  void DeletePrinterProfile(const std::string& printer);

  // The endpoint fields are set only while loading, so these take no lock.
  [[nodiscard]] std::string EffectiveCloudURL() const;
  [[nodiscard]] std::string EffectiveCloudHTTPURL() const;

  // A consistent copy of every field, for tests and diagnostics.
  [[nodiscard]] ConfigData Snapshot() const;

 private:
  friend Status Save(const std::string& path, Config& config);

  mutable std::mutex mu_;
  ConfigData data_;
};

// The data directory, created (0700) each time it is asked for, and made
// 0700 again when it is open to others.
Result<std::string> Dir();
// config.json inside the data directory.
Result<std::string> Path();

// A missing file gives an empty record; a legacy plain token is sealed and
// saved at once.
Result<std::unique_ptr<Config>> Load(const std::string& path);
Status Save(const std::string& path, Config& config);

// The exact bytes of config.json for a record (no trailing newline).
std::string Encode(const ConfigData& data);
Result<ConfigData> Decode(std::string_view text);

}  // namespace qm::config
