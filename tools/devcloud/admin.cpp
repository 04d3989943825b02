// The admin port: what the shop, the merchant and a test do to the cloud.
#include <boost/json/array.hpp>
#include <fmt/format.h>

#include <charconv>

#include "base/files.h"
#include "devcloud/cloud.h"

namespace qm::devcloud {
namespace {

constexpr std::string_view kWorkerPrefix = "/workers/";
constexpr std::string_view kJobPrefix = "/jobs/";
constexpr std::string_view kOversizeHead = R"({"type":"padding","padding":")";
constexpr std::string_view kOversizeTail = R"("})";
constexpr std::int64_t kMaxHoldMs = 600000;

std::optional<std::int64_t> integer(std::string_view text) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::int64_t> number(const std::map<std::string, std::string>& query, const std::string& key) {
  auto at = query.find(key);
  return at == query.end() ? std::nullopt : integer(at->second);
}

std::optional<std::string> text(const std::map<std::string, std::string>& query, const std::string& key) {
  auto at = query.find(key);
  if (at == query.end()) return std::nullopt;
  return at->second;
}

Selector selector(Fields& fields) {
  return Selector{.connectionId = fields.optionalInteger("connectionId"),
                  .workerId = fields.optionalInteger("workerId"),
                  .shop = fields.optionalText("shop")};
}

HttpAnswer reached(const Result<std::vector<std::int64_t>>& ids) {
  if (!ids) return errorAnswer(409, ids.error().message);
  boost::json::array list;
  for (auto id : *ids) list.push_back(id);
  return jsonAnswer(boost::json::object{{"connections", list}});
}

// Messages a worker must refuse to decode.
std::optional<std::string> malformed(std::string_view kind) {
  if (kind == "notJson") return R"({"type":"stats","workflowCount":)";
  if (kind == "notObject") return R"(["type","stats"])";
  if (kind == "quotedWorkerId") return R"({"type":"paired","workerId":"7","connectionToken":"t"})";
  if (kind == "fraction") return R"({"type":"stats","workflowCount":1.5,"printedToday":0})";
  return std::nullopt;
}

std::optional<Delivery::Mode> deliveryMode(std::string_view name) {
  if (name == "whole") return Delivery::Mode::Whole;
  if (name == "split") return Delivery::Mode::Split;
  if (name == "cut") return Delivery::Mode::Cut;
  if (name == "dropAfter") return Delivery::Mode::DropAfter;
  return std::nullopt;
}

}  // namespace

boost::json::object Cloud::workerDetail(const Worker& worker) const {
  auto out = workerJson(worker);
  out["connected"] = hub_.connected(worker.id);
  return out;
}

boost::json::object Cloud::echoJson() const {
  boost::json::object out;
  for (std::size_t i = 0; i < echo_.size(); ++i) {
    const auto& setting = echo_[i];
    out[i == 0 ? "ipv4" : "ipv6"] = boost::json::object{
        {"mode", setting.mode}, {"status", setting.status}, {"body", setting.body}, {"stallMs", setting.stallMs}};
  }
  return out;
}

HttpAnswer Cloud::serveAdmin(const HttpRequest& request) {
  Target target = parseTarget(request.target);
  if (request.method == "GET") return adminGet(target);
  if (request.method == "DELETE" && target.path.starts_with(kWorkerPrefix)) {
    auto id = integer(std::string_view(target.path).substr(kWorkerPrefix.size()));
    if (!id || !registry_.removeWorker(*id)) return errorAnswer(404, "no such worker");
    registry_.save();
    return jsonAnswer(boost::json::object{{"removed", *id}});
  }
  if (request.method != "POST") return errorAnswer(405, "use GET, POST or DELETE");
  Fields fields(request.body);
  if (fields.error()) return errorAnswer(400, *fields.error());
  HttpAnswer answer = adminPost(target.path, fields);
  return fields.error() ? errorAnswer(400, *fields.error()) : answer;
}

HttpAnswer Cloud::adminGet(const Target& target) {
  const auto& path = target.path;
  const auto& query = target.query;
  if (path == "/shops") {
    boost::json::array shops;
    for (const auto& [domain, shop] : registry_.shops()) shops.push_back(shopJson(shop));
    return jsonAnswer(boost::json::object{{"shops", shops}});
  }
  if (path == "/workers") {
    boost::json::array workers;
    for (const auto& [id, worker] : registry_.workers()) workers.push_back(workerDetail(worker));
    return jsonAnswer(boost::json::object{{"workers", workers}});
  }
  if (path.starts_with(kWorkerPrefix)) {
    auto id = integer(std::string_view(path).substr(kWorkerPrefix.size()));
    const Worker* worker = id ? registry_.worker(*id) : nullptr;
    if (!worker) return errorAnswer(404, "no such worker");
    auto out = workerDetail(*worker);
    MessageFilter filter;
    filter.workerId = id;
    out["messages"] = hub_.messagesJson(filter);
    out["jobs"] = hub_.jobsJson(*id);
    return jsonAnswer(out);
  }
  if (path == "/pairing-keys") {
    boost::json::array keys;
    for (const auto& key : registry_.pairingKeys()) {
      keys.push_back(boost::json::object{{"shop", key.shop}, {"pairingKey", key.key}, {"name", key.name}});
    }
    return jsonAnswer(boost::json::object{{"pairingKeys", keys}});
  }
  if (path == "/connections") return jsonAnswer(boost::json::object{{"connections", hub_.connectionsJson()}});
  if (path == "/messages") {
    MessageFilter filter{.workerId = number(query, "workerId"),
                         .connectionId = number(query, "connectionId"),
                         .shop = text(query, "shop"),
                         .type = text(query, "type"),
                         .since = number(query, "since").value_or(0)};
    return jsonAnswer(boost::json::object{{"messages", hub_.messagesJson(filter)}});
  }
  if (path == "/jobs") return jsonAnswer(boost::json::object{{"jobs", hub_.jobsJson(number(query, "workerId"))}});
  if (path.starts_with(kJobPrefix)) {
    auto job = hub_.jobJson(path.substr(kJobPrefix.size()));
    return job ? jsonAnswer(*job) : errorAnswer(404, "no such job");
  }
  if (path == "/switches") return jsonAnswer(hub_.switchesJson());
  if (path == "/echo") return jsonAnswer(echoJson());
  if (path == "/device-codes") return jsonAnswer(devices_.json());
  if (path == "/release") return jsonAnswer(releases_.json());
  return errorAnswer(404, "no such admin endpoint");
}

HttpAnswer Cloud::adminPost(const std::string& path, Fields& fields) {
  if (path == "/shops") {
    const std::string domain = fields.text("domain");
    const std::string name = fields.text("name");
    if (fields.error()) return {};
    auto shop = registry_.addShop(domain, name);
    if (!shop) return errorAnswer(400, shop.error().message);
    registry_.save();
    return jsonAnswer(shopJson(**shop));
  }
  if (path == "/stats") {
    const std::string domain = fields.text("shop");
    const auto workflows = fields.integer("workflowCount");
    const auto printed = fields.integer("printedToday");
    Shop* shop = registry_.shop(domain);
    if (fields.error()) return {};
    if (!shop) return errorAnswer(404, "no such shop");
    shop->workflowCount = workflows;
    shop->printedToday = printed;
    registry_.save();
    return jsonAnswer(shopJson(*shop));
  }
  if (path == "/workers") return addWorker(fields);
  if (path == "/pairing-keys") {
    PairingKey key{fields.text("shop"), fields.text("pairingKey"), fields.optionalText("name").value_or("")};
    if (fields.error()) return {};
    if (!registry_.shop(key.shop)) return errorAnswer(404, "no such shop");
    registry_.addPairingKey(key);
    registry_.save();
    return jsonAnswer(boost::json::object{{"shop", key.shop}, {"pairingKey", key.key}, {"name", key.name}});
  }
  if (path == "/jobs") return sendJob(fields);
  if (path == "/switches") return setSwitches(fields);
  if (path == "/echo") return setEcho(fields);
  if (path == "/release") return setRelease(fields);
  if (path == "/device/claim") {
    const std::string code = fields.text("deviceCode");
    const std::string shop = fields.text("shop");
    const std::string name = fields.optionalText("name").value_or("");
    if (fields.error()) return {};
    auto worker = devices_.claim(code, shop, name);
    return worker ? jsonAnswer(*worker) : errorAnswer(409, worker.error().message);
  }
  if (path == "/device/expire") {
    const std::string code = fields.text("deviceCode");
    if (fields.error()) return {};
    auto expired = devices_.expire(code);
    return expired ? jsonAnswer(devices_.json()) : errorAnswer(404, expired.error().message);
  }
  if (path == "/device/settings") {
    const auto seconds = fields.integer("expiresInSeconds");
    if (fields.error()) return {};
    devices_.setLifetime(seconds);
    return jsonAnswer(devices_.json());
  }
  if (path == "/device/auto-claim") {
    const std::string shop = fields.text("shop");
    const std::string name = fields.optionalText("name").value_or("");
    if (fields.error()) return {};
    auto set = devices_.setAutoClaim(shop, name);
    return set ? jsonAnswer(devices_.json()) : errorAnswer(404, set.error().message);
  }
  if (path == "/device/fail") {
    const std::string endpoint = fields.text("endpoint");
    const auto status = fields.integer("status");
    const std::string body = fields.optionalText("body").value_or(R"({"error":"injected failure"})");
    const auto count = fields.optionalInteger("count").value_or(1);
    if (fields.error()) return {};
    if (status < 100 || status > 599) return errorAnswer(400, "status must be 100-599");
    auto injected = devices_.inject(endpoint, static_cast<unsigned>(status), body, count);
    return injected ? jsonAnswer(devices_.json()) : errorAnswer(400, injected.error().message);
  }
  return misbehave(path, fields);
}

HttpAnswer Cloud::misbehave(const std::string& path, Fields& fields) {
  const Selector chosen = selector(fields);
  if (path == "/push") {
    const std::string message = fields.text("text");
    if (fields.error()) return {};
    return reached(hub_.push(chosen, message));
  }
  if (path == "/drop") {
    if (fields.error()) return {};
    return reached(hub_.drop(chosen));
  }
  if (path == "/stall") {
    if (fields.error()) return {};
    return reached(hub_.stall(chosen));
  }
  if (path == "/oversize") {
    const auto bytes = fields.integer("bytes");
    if (fields.error()) return {};
    const auto frame = static_cast<std::int64_t>(kOversizeHead.size() + kOversizeTail.size());
    if (bytes < frame || bytes > (std::int64_t{1} << 31)) {
      return errorAnswer(400, fmt::format("bytes must be between {} and 2^31", frame));
    }
    std::string message(kOversizeHead);
    message.append(static_cast<std::size_t>(bytes - frame), 'x');
    message.append(kOversizeTail);
    return reached(hub_.push(chosen, message));
  }
  if (path == "/malformed") {
    const std::string kind = fields.text("kind");
    if (fields.error()) return {};
    auto message = malformed(kind);
    if (!message) return errorAnswer(400, "kind must be notJson, notObject, quotedWorkerId or fraction");
    return reached(hub_.push(chosen, *message));
  }
  return errorAnswer(404, "no such admin endpoint");
}

HttpAnswer Cloud::addWorker(Fields& fields) {
  Worker worker;
  worker.shop = fields.text("shop");
  worker.id = fields.optionalInteger("workerId").value_or(0);
  worker.connectionToken = fields.optionalText("connectionToken").value_or("");
  worker.name = fields.optionalText("name").value_or("");
  worker.publicKey = fields.optionalText("publicKey").value_or("");
  if (fields.error()) return {};
  if (!registry_.shop(worker.shop)) return errorAnswer(404, "no such shop");
  if (!worker.publicKey.empty()) {
    if (auto checked = checkRsaPublicKey(worker.publicKey); !checked) return errorAnswer(400, checked.error().message);
  }
  auto added = registry_.addWorker(std::move(worker));
  if (!added) return errorAnswer(400, added.error().message);
  registry_.save();
  return jsonAnswer(workerDetail(**added));
}

HttpAnswer Cloud::sendJob(Fields& fields) {
  JobOrder order;
  order.workerId = fields.integer("workerId");
  const auto document = fields.optionalText("document");
  const auto file = fields.optionalText("file");
  order.jobId = fields.optionalText("jobId").value_or("");
  order.printerName = fields.optionalText("printerName").value_or("");
  order.savePath = fields.optionalText("savePath").value_or("");
  order.saveName = fields.optionalText("saveName").value_or("");
  const std::string tamperName = fields.optionalText("tamper").value_or("");
  const std::string deliverName = fields.optionalText("deliver").value_or("whole");
  const auto at = fields.optionalInteger("at");
  const auto holdMs = fields.optionalInteger("holdMs").value_or(0);
  if (fields.error()) return {};
  const auto tamper = tamperFromName(tamperName);
  if (!tamper) return errorAnswer(400, "unknown tamper " + tamperName);
  order.tamper = *tamper;
  const auto mode = deliveryMode(deliverName);
  if (!mode) return errorAnswer(400, "deliver must be whole, split, cut or dropAfter");
  const bool needsAt = *mode == Delivery::Mode::Split || *mode == Delivery::Mode::Cut;
  if (needsAt != at.has_value() || (at && *at < 1)) return errorAnswer(400, "split and cut need at >= 1, others none");
  if (holdMs < 0 || holdMs > kMaxHoldMs) return errorAnswer(400, fmt::format("holdMs must be 0-{}", kMaxHoldMs));
  order.delivery = Delivery{.mode = *mode,
                            .at = static_cast<std::size_t>(at.value_or(0)),
                            .hold = std::chrono::milliseconds(holdMs)};
  if (document.has_value() == file.has_value()) return errorAnswer(400, "give either \"document\" or \"file\"");
  auto bytes = document ? base64Decode(*document) : files::readAll(*file);
  if (!bytes) return errorAnswer(400, bytes.error().message);
  order.document = std::move(*bytes);
  auto sent = hub_.sendJob(order);
  return sent ? jsonAnswer(*sent) : errorAnswer(409, sent.error().message);
}

HttpAnswer Cloud::setSwitches(Fields& fields) {
  const std::string shop = fields.optionalText("shop").value_or("");
  const bool clear = fields.optionalFlag("clear").value_or(false);
  const auto silent = fields.optionalFlag("silent");
  const auto reject = fields.optionalFlag("rejectNextResume");
  const auto shopKey = fields.optionalText("shopKey");
  const auto reply = fields.optionalText("nextHandshakeReply");
  const auto rawShopName = fields.optionalText("rawShopName");
  if (fields.error()) return {};
  if (shopKey && *shopKey != "p256" && *shopKey != "p384" && *shopKey != "rsa" && *shopKey != "missing") {
    return errorAnswer(400, "shopKey must be p256, p384, rsa or missing");
  }
  Switches& switches = hub_.switches(shop);
  if (clear) switches = Switches();
  if (silent) switches.silent = silent;
  if (reject) switches.rejectNextResume = reject;
  if (shopKey) switches.shopKey = shopKey;
  if (reply) switches.nextHandshakeReply = reply;
  if (rawShopName) switches.rawShopName = rawShopName;
  return jsonAnswer(hub_.switchesJson());
}

HttpAnswer Cloud::setEcho(Fields& fields) {
  const std::string family = fields.optionalText("family").value_or("both");
  EchoSetting setting;
  setting.mode = fields.text("mode");
  setting.status = static_cast<unsigned>(fields.optionalInteger("status").value_or(200));
  setting.body = fields.optionalText("body").value_or("");
  setting.stallMs = fields.optionalInteger("stallMs").value_or(5000);
  if (fields.error()) return {};
  if (setting.mode != "address" && setting.mode != "status" && setting.mode != "body" && setting.mode != "stall") {
    return errorAnswer(400, "mode must be address, status, body or stall");
  }
  if (setting.status < 100 || setting.status > 599) return errorAnswer(400, "status must be 100-599");
  if (family != "ipv4" && family != "ipv6" && family != "both") {
    return errorAnswer(400, "family must be ipv4, ipv6 or both");
  }
  if (family != "ipv6") echo_[0] = setting;
  if (family != "ipv4") echo_[1] = setting;
  return jsonAnswer(echoJson());
}

HttpAnswer Cloud::setRelease(Fields& fields) {
  const bool reset = fields.optionalFlag("reset").value_or(false);
  const auto version = fields.optionalText("version");
  const auto sha256 = fields.optionalText("sha256");
  const auto signature = fields.optionalText("signature");
  const auto manifestStatus = fields.optionalInteger("manifestStatus");
  const auto downloadStatus = fields.optionalInteger("downloadStatus");
  if (fields.error()) return {};
  for (const auto& status : {manifestStatus, downloadStatus}) {
    if (status && (*status < 100 || *status > 599)) return errorAnswer(400, "status must be 100-599");
  }
  ReleaseOverrides& overrides = releases_.overrides();
  if (reset) overrides = ReleaseOverrides();
  if (version) overrides.version = version;
  if (sha256) overrides.sha256 = sha256;
  if (signature) overrides.signature = signature;
  if (manifestStatus) overrides.manifestStatus = static_cast<unsigned>(*manifestStatus);
  if (downloadStatus) overrides.downloadStatus = static_cast<unsigned>(*downloadStatus);
  return jsonAnswer(releases_.json());
}

}  // namespace qm::devcloud
