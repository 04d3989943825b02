#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "devcloud/crypto.h"

// The cloud's records: shops with their signing keys, workers, pairing keys.
// With a state directory they survive a restart (state.json, 0600).
namespace qm::devcloud {

struct Shop {
  std::string domain;
  std::string name;
  Pkey key;  // ECDSA P-256, signs every job of the shop
  std::string publicKey;
  std::int64_t workflowCount = 0;
  std::int64_t printedToday = 0;
  // Keys of the wrong kind, made when a misbehaving reply first needs them.
  Pkey p384Key;
  Pkey rsaKey;
};

struct Worker {
  std::int64_t id = 0;
  std::string shop;
  std::string connectionToken;
  std::string name;
  std::string publicKey;  // base64 SPKI the worker paired with; may be empty
  boost::json::value printers;  // the latest printers message, null until one came
  std::string printersAt;
};

struct PairingKey {
  std::string shop;
  std::string key;
  std::string name;  // display name given to the worker that uses it
};

class Registry {
 public:
  // An empty stateDir keeps everything in memory.
  explicit Registry(std::string stateDir);

  Status load();
  // Logs a failure; the records stay as they are in memory.
  void save() const;

  // Creates the shop with a new key, or renames an existing one.
  Result<Shop*> addShop(const std::string& domain, const std::string& name);
  Shop* shop(std::string_view domain);
  const std::map<std::string, Shop, std::less<>>& shops() const { return shops_; }

  // An id of 0 takes the next free one and an empty token a fresh one; an
  // existing id is replaced.
  Result<Worker*> addWorker(Worker worker);
  Worker* worker(std::int64_t id);
  bool removeWorker(std::int64_t id);
  const std::map<std::int64_t, Worker>& workers() const { return workers_; }

  void addPairingKey(PairingKey key);
  // Pairing keys work once.
  std::optional<PairingKey> takePairingKey(std::string_view shop, std::string_view key);
  const std::vector<PairingKey>& pairingKeys() const { return pairingKeys_; }

 private:
  std::string stateDir_;
  std::map<std::string, Shop, std::less<>> shops_;
  std::map<std::int64_t, Worker> workers_;
  std::vector<PairingKey> pairingKeys_;
  std::int64_t nextWorkerId_ = 1;
};

boost::json::object workerJson(const Worker& worker);
boost::json::object shopJson(const Shop& shop);

}  // namespace qm::devcloud
