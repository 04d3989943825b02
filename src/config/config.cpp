#include "config/config.h"

#include <algorithm>

#include "build_config.h"

namespace qm::config {

using Lock = std::lock_guard<std::mutex>;

bool Config::IsPaired() const {
  Lock lock(mu_);
  return data_.WorkerID != 0 && !data_.ConnectionToken.empty() && !data_.ShopDomain.empty();
}

Identity Config::GetIdentity() const {
  Lock lock(mu_);
  return {data_.ShopDomain, data_.WorkerID, data_.ConnectionToken, data_.PairingKey};
}

std::string Config::GetShopDomain() const {
  Lock lock(mu_);
  return data_.ShopDomain;
}

void Config::SetPaired(const std::string& shopDomain, std::int64_t workerId, const std::string& token) {
  Lock lock(mu_);
  data_.ShopDomain = shopDomain;
  data_.WorkerID = workerId;
  data_.ConnectionToken = token;
  data_.PairingKey.clear();
}

void Config::SetWorkerCredentials(std::int64_t workerId, const std::string& token) {
  Lock lock(mu_);
  data_.WorkerID = workerId;
  data_.ConnectionToken = token;
  data_.PairingKey.clear();
}

void Config::ClearIdentity() {
  Lock lock(mu_);
  data_.ShopDomain.clear();
  data_.WorkerID = 0;
  data_.ConnectionToken.clear();
  data_.PairingKey.clear();
}

std::vector<DownloadPath> Config::GetDownloadPaths() const {
  Lock lock(mu_);
  return data_.DownloadPaths;
}

void Config::SetDownloadPaths(std::vector<DownloadPath> paths) {
  Lock lock(mu_);
  data_.DownloadPaths = std::move(paths);
}

std::optional<std::string> Config::ResolveDownloadPath(const std::string& name) const {
  Lock lock(mu_);
  auto it = std::ranges::find(data_.DownloadPaths, name, &DownloadPath::Name);
  if (it == data_.DownloadPaths.end()) return std::nullopt;
  return it->Path;
}

std::vector<std::string> Config::GetHiddenPrinters() const {
  Lock lock(mu_);
  return data_.HiddenPrinters;
}

void Config::SetHiddenPrinters(std::vector<std::string> printers) {
  Lock lock(mu_);
  data_.HiddenPrinters = std::move(printers);
}

bool Config::GetAutoUpdate() const {
  Lock lock(mu_);
  return data_.AutoUpdate;
}

void Config::SetAutoUpdateField(bool on) {
  Lock lock(mu_);
  data_.AutoUpdate = on;
}

std::optional<std::string> Config::GetPrinterProfile(const std::string& printer) const {
  Lock lock(mu_);
  auto it = data_.PrinterPrintProfiles.find(printer);
  if (it == data_.PrinterPrintProfiles.end()) return std::nullopt;
  return it->second;
}

bool Config::HasPrinterProfile(const std::string& printer) const {
  Lock lock(mu_);
  return data_.PrinterPrintProfiles.contains(printer);
}

void Config::SetPrinterProfile(const std::string& printer, const std::string& profile) {
  Lock lock(mu_);
  data_.PrinterPrintProfiles[printer] = profile;
}

void Config::DeletePrinterProfile(const std::string& printer) {
  Lock lock(mu_);
  data_.PrinterPrintProfiles.erase(printer);
}

std::string Config::EffectiveCloudURL() const {
  return data_.CloudURL.empty() ? std::string(build::kCloudWsUrl) : data_.CloudURL;
}

std::string Config::EffectiveCloudHTTPURL() const {
  return data_.CloudHTTPURL.empty() ? std::string(build::kCloudHttpUrl) : data_.CloudHTTPURL;
}

ConfigData Config::Snapshot() const {
  Lock lock(mu_);
  return data_;
}

}  // namespace qm::config
