#include "base/base64.h"
#include "base/files.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "config/config.h"
#include "keys/keys.h"

namespace qm::config {
namespace {

Status readDownloadPath(json::ObjectReader& r, DownloadPath& out) {
  if (auto s = r.field("name", out.Name); !s) return s;
  return r.field("path", out.Path);
}

// Seals the in-memory token into its stored form; the record keeps its
// previous sealed text when sealing fails.
Status sealToken(ConfigData& data) {
  if (data.ConnectionToken.empty()) {
    data.ConnectionTokenEncrypted.clear();
    return {};
  }
  auto sealed = keys::DPAPIProtect(data.ConnectionToken);
  if (!sealed) return failWrap("encrypt connection token", sealed.error());
  data.ConnectionTokenEncrypted = base64::encode(*sealed);
  return {};
}

Status unsealToken(ConfigData& data) {
  auto sealed = base64::decode(data.ConnectionTokenEncrypted);
  if (!sealed) return failWrap("decode stored connection token", sealed.error());
  auto plain = keys::DPAPIUnprotect(*sealed);
  if (!plain) return failWrap("decrypt stored connection token", plain.error());
  data.ConnectionToken = std::move(*plain);
  return {};
}

}  // namespace

std::string Encode(const ConfigData& d) {
  json::Writer w(true);
  w.beginObject();
  auto text = [&](std::string_view key, const std::string& value) {
    if (!value.empty()) w.key(key).string(value);
  };
  text("shopDomain", d.ShopDomain);
  text("pairingKey", d.PairingKey);
  if (d.WorkerID != 0) w.key("workerId").integer(d.WorkerID);
  text("connectionTokenEncrypted", d.ConnectionTokenEncrypted);
  text("connectionToken", d.LegacyConnectionToken);
  text("cloudUrl", d.CloudURL);
  text("cloudHttpUrl", d.CloudHTTPURL);
  if (!d.HiddenPrinters.empty()) w.key("hiddenPrinters").stringList(d.HiddenPrinters);
  if (!d.DownloadPaths.empty()) {
    w.key("downloadPaths").beginArray();
    for (const auto& p : d.DownloadPaths) {
      w.beginObject().key("name").string(p.Name).key("path").string(p.Path).endObject();
    }
    w.endArray();
  }
  if (d.AutoUpdate) w.key("autoUpdate").boolean(true);
  if (!d.PrinterPrintProfiles.empty()) w.key("printerPrintProfiles").stringMap(d.PrinterPrintProfiles);
  w.endObject();
  return w.take();
}

Result<ConfigData> Decode(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(doc.error());
  auto r = json::readObject(*doc, "config.Config");
  if (!r) return std::unexpected(r.error());
  ConfigData d;
  for (auto status : {r->field("shopDomain", d.ShopDomain), r->field("pairingKey", d.PairingKey),
                      r->field("workerId", d.WorkerID),
                      r->field("connectionTokenEncrypted", d.ConnectionTokenEncrypted),
                      r->field("connectionToken", d.LegacyConnectionToken), r->field("cloudUrl", d.CloudURL),
                      r->field("cloudHttpUrl", d.CloudHTTPURL), r->field("hiddenPrinters", d.HiddenPrinters),
                      r->records("downloadPaths", d.DownloadPaths, "config.DownloadPath", readDownloadPath),
                      r->field("autoUpdate", d.AutoUpdate),
                      r->field("printerPrintProfiles", d.PrinterPrintProfiles)}) {
    if (!status) return std::unexpected(status.error());
  }
  return d;
}

Result<std::unique_ptr<Config>> Load(const std::string& path) {
  auto text = files::readAll(path);
  if (!text) {
    if (text.error().isNotFound()) return std::make_unique<Config>();
    return failWrap("read config", text.error());
  }
  auto data = Decode(*text);
  if (!data) return failWrap("parse config", data.error());

  if (!data->ConnectionTokenEncrypted.empty()) {
    if (auto s = unsealToken(*data); !s) return std::unexpected(s.error());
    data->LegacyConnectionToken.clear();  // never written again
    return std::make_unique<Config>(std::move(*data));
  }
  if (!data->LegacyConnectionToken.empty()) {
    data->ConnectionToken = std::exchange(data->LegacyConnectionToken, {});
    auto cfg = std::make_unique<Config>(std::move(*data));
    if (auto s = Save(path, *cfg); !s) return failWrap("migrate legacy connection token", s.error());
    return cfg;
  }
  return std::make_unique<Config>(std::move(*data));
}

Status Save(const std::string& path, Config& config) {
  std::lock_guard lock(config.mu_);
  ConfigData sealed = config.data_;
  if (auto s = sealToken(sealed); !s) return s;
  config.data_.ConnectionTokenEncrypted = sealed.ConnectionTokenEncrypted;

  const std::string temp = path + ".tmp";
  if (auto s = files::writeAll(temp, Encode(sealed), 0600); !s) {
    // A full disk leaves a part-written temp file behind, taking space.
    (void)files::remove(temp);
    return failWrap("write temp config", s.error());
  }
  if (auto s = files::rename(temp, path); !s) {
    (void)files::remove(temp);
    return failWrap("replace config", s.error());
  }
  return {};
}

}  // namespace qm::config
