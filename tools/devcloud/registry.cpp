#include "devcloud/registry.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>

#include "base/files.h"
#include "base/log.h"

namespace qm::devcloud {
namespace {

constexpr std::string_view kStateFile = "state.json";

std::string stringAt(const boost::json::object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  return value && value->is_string() ? std::string(value->as_string()) : std::string();
}

std::int64_t integerAt(const boost::json::object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  return value && value->is_int64() ? value->as_int64() : 0;
}

boost::json::array arrayAt(const boost::json::object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  return value && value->is_array() ? value->as_array() : boost::json::array();
}

}  // namespace

boost::json::object workerJson(const Worker& worker) {
  return {{"workerId", worker.id},
          {"shop", worker.shop},
          {"connectionToken", worker.connectionToken},
          {"name", worker.name},
          {"publicKey", worker.publicKey},
          {"printers", worker.printers},
          {"printersAt", worker.printersAt}};
}

boost::json::object shopJson(const Shop& shop) {
  return {{"domain", shop.domain},
          {"name", shop.name},
          {"publicKey", shop.publicKey},
          {"workflowCount", shop.workflowCount},
          {"printedToday", shop.printedToday}};
}

Registry::Registry(std::string stateDir) : stateDir_(std::move(stateDir)) {}

Status Registry::load() {
  if (stateDir_.empty()) return {};
  const std::string path = files::join(stateDir_, kStateFile);
  auto text = files::readAll(path);
  if (!text) return text.error().isNotFound() ? Status() : failWrap("read state", text.error());
  boost::system::error_code ec;
  boost::json::value parsed = boost::json::parse(*text, ec);
  if (ec || !parsed.is_object()) return fail("read state: " + path + " is not a JSON object");
  const auto& root = parsed.as_object();
  for (const auto& entry : arrayAt(root, "shops")) {
    if (!entry.is_object()) continue;
    const auto& object = entry.as_object();
    auto key = privateKeyFromPem(stringAt(object, "privateKey"));
    if (!key) return failWrap("read state: shop " + stringAt(object, "domain"), key.error());
    auto publicKey = publicKeyText(key->get());
    if (!publicKey) return failWrap("read state", publicKey.error());
    Shop shop;
    shop.domain = stringAt(object, "domain");
    shop.name = stringAt(object, "name");
    shop.key = std::move(*key);
    shop.publicKey = std::move(*publicKey);
    shop.workflowCount = integerAt(object, "workflowCount");
    shop.printedToday = integerAt(object, "printedToday");
    std::string domain = shop.domain;
    shops_.insert_or_assign(std::move(domain), std::move(shop));
  }
  for (const auto& entry : arrayAt(root, "workers")) {
    if (!entry.is_object()) continue;
    const auto& object = entry.as_object();
    Worker worker;
    worker.id = integerAt(object, "workerId");
    worker.shop = stringAt(object, "shop");
    worker.connectionToken = stringAt(object, "connectionToken");
    worker.name = stringAt(object, "name");
    worker.publicKey = stringAt(object, "publicKey");
    if (const auto* printers = object.if_contains("printers")) worker.printers = *printers;
    worker.printersAt = stringAt(object, "printersAt");
    workers_.insert_or_assign(worker.id, std::move(worker));
  }
  for (const auto& entry : arrayAt(root, "pairingKeys")) {
    if (!entry.is_object()) continue;
    const auto& object = entry.as_object();
    pairingKeys_.push_back({stringAt(object, "shop"), stringAt(object, "pairingKey"), stringAt(object, "name")});
  }
  nextWorkerId_ = std::max<std::int64_t>(integerAt(root, "nextWorkerId"), 1);
  if (!workers_.empty()) nextWorkerId_ = std::max(nextWorkerId_, workers_.rbegin()->first + 1);
  return {};
}

void Registry::save() const {
  if (stateDir_.empty()) return;
  boost::json::array shops;
  for (const auto& [domain, shop] : shops_) {
    auto pem = privateKeyPem(shop.key.get());
    if (!pem) {
      log::print("devcloud: save state: {}", pem.error().message);
      return;
    }
    auto object = shopJson(shop);
    object["privateKey"] = *pem;
    shops.push_back(std::move(object));
  }
  boost::json::array workers;
  for (const auto& [id, worker] : workers_) workers.push_back(workerJson(worker));
  boost::json::array pairing;
  for (const auto& key : pairingKeys_) {
    pairing.push_back(boost::json::object{{"shop", key.shop}, {"pairingKey", key.key}, {"name", key.name}});
  }
  const boost::json::object root{
      {"shops", shops}, {"workers", workers}, {"pairingKeys", pairing}, {"nextWorkerId", nextWorkerId_}};
  const std::string path = files::join(stateDir_, kStateFile);
  const std::string temporary = path + ".tmp";
  Status status = files::makeDirs(stateDir_, 0700);
  if (status) status = files::writeAll(temporary, boost::json::serialize(root), 0600);
  if (status) status = files::rename(temporary, path);
  if (!status) log::print("devcloud: save state: {}", status.error().message);
}

Result<Shop*> Registry::addShop(const std::string& domain, const std::string& name) {
  if (domain.empty()) return fail("shop domain is empty");
  if (auto* existing = shop(domain)) {
    existing->name = name;
    return existing;
  }
  auto key = generateKey(KeyKind::P256);
  if (!key) return std::unexpected(key.error());
  auto publicKey = publicKeyText(key->get());
  if (!publicKey) return std::unexpected(publicKey.error());
  Shop created;
  created.domain = domain;
  created.name = name;
  created.key = std::move(*key);
  created.publicKey = std::move(*publicKey);
  auto [at, inserted] = shops_.insert_or_assign(domain, std::move(created));
  return &at->second;
}

Shop* Registry::shop(std::string_view domain) {
  auto at = shops_.find(domain);
  return at == shops_.end() ? nullptr : &at->second;
}

Result<Worker*> Registry::addWorker(Worker worker) {
  if (worker.id < 0) return fail("worker id must not be negative");
  if (worker.id == 0) worker.id = nextWorkerId_;
  if (worker.connectionToken.empty()) {
    auto token = randomHex(24);
    if (!token) return std::unexpected(token.error());
    worker.connectionToken = std::move(*token);
  }
  nextWorkerId_ = std::max(nextWorkerId_, worker.id + 1);
  const std::int64_t id = worker.id;
  auto [at, inserted] = workers_.insert_or_assign(id, std::move(worker));
  return &at->second;
}

Worker* Registry::worker(std::int64_t id) {
  auto at = workers_.find(id);
  return at == workers_.end() ? nullptr : &at->second;
}

bool Registry::removeWorker(std::int64_t id) { return workers_.erase(id) > 0; }

void Registry::addPairingKey(PairingKey key) { pairingKeys_.push_back(std::move(key)); }

std::optional<PairingKey> Registry::takePairingKey(std::string_view shop, std::string_view key) {
  for (auto at = pairingKeys_.begin(); at != pairingKeys_.end(); ++at) {
    if (at->shop == shop && at->key == key) {
      PairingKey taken = std::move(*at);
      pairingKeys_.erase(at);
      return taken;
    }
  }
  return std::nullopt;
}

}  // namespace qm::devcloud
