/*
 * Runs the worker side of the cloud over abstract links and keeps a record of all of it. The
 * server reports a connection with opened, feeds its texts to received and ends it with closed,
 * which clears the link but keeps the entry for the listings. Received texts go to the handshake
 * or, once the connection is open, to the handling of results, printers, statistics and scrubbing.
 * Admin actions pick live connections through select, and sendJob seals a document for a worker
 * and files the job under the id that later results refer to. Switches, looked up per shop and
 * then under the empty key, alter the handshake replies.
 */
#include "devcloud/hub.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <algorithm>

#include "devcloud/frame.h"
#include "devcloud/request.h"

namespace qm::devcloud {
namespace {

// The names stand in the order of the State enumerators, which serve as the index; a new state
// needs its name at the same position.
std::string_view stateName(int state) {
  static constexpr std::string_view kNames[] = {"awaitingHandshake", "silent", "rejected", "open", "scrubbed"};
  return kNames[state];
}

// Treats a JSON null like a missing member, so callers handle both with one null check.
const boost::json::value* member(const boost::json::object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  return value && !value->is_null() ? value : nullptr;
}

std::optional<std::string> textMember(const boost::json::object& object, std::string_view key) {
  const auto* value = member(object, key);
  if (!value || !value->is_string()) return std::nullopt;
  return std::string(value->as_string());
}

}  // namespace

// Pointers from here stay valid while other connections come and go, because std::map does not
// move its elements and closed entries are not erased.
Hub::Connection* Hub::find(std::int64_t id) {
  auto at = connections_.find(id);
  return at == connections_.end() ? nullptr : &at->second;
}

std::int64_t Hub::opened(Link& link, std::string shop, bool tls, std::string remote) {
  Connection connection;
  connection.id = nextConnection_++;
  // The link is borrowed, not owned: it must stay alive until closed is called for this id.
  connection.link = &link;
  connection.shop = std::move(shop);
  connection.tls = tls;
  connection.remote = std::move(remote);
  connection.openedAt = nowText();
  const std::int64_t id = connection.id;
  connections_.emplace(id, std::move(connection));
  return id;
}

void Hub::pinged(std::int64_t id) {
  if (auto* connection = find(id)) ++connection->pings;
}

void Hub::closed(std::int64_t id, std::string reason, std::optional<int> closeCode) {
  auto* connection = find(id);
  // Only the first close counts; a repeated call leaves the recorded time, reason and code alone.
  if (!connection || !connection->link) return;
  connection->link = nullptr;
  connection->closedAt = nowText();
  connection->closeReason = std::move(reason);
  connection->closeCode = closeCode;
}

void Hub::received(std::int64_t id, std::string text) {
  auto* connection = find(id);
  if (!connection) return;
  ++connection->messages;
  Message record;
  // Sequence numbers start at 1 and follow the position in messages_, so they stay unique only as
  // long as that list is never trimmed.
  record.seq = static_cast<std::int64_t>(messages_.size()) + 1;
  record.at = nowText();
  record.connection = id;
  record.shop = connection->shop;

  boost::system::error_code ec;
  const boost::json::value parsed = boost::json::parse(text, ec);
  const boost::json::object empty;
  // Text that is not a JSON object is handled as an empty object with type "". During the
  // handshake that leads to a rejection, on an open connection to no action, and the raw text is
  // recorded either way.
  const auto& message = !ec && parsed.is_object() ? parsed.as_object() : empty;
  record.type = textMember(message, "type").value_or("");
  record.text = std::move(text);

  // In the silent, rejected and scrubbed states a message is only recorded.
  if (connection->state == State::AwaitingHandshake) {
    handshake(*connection, message, record.type);
  } else if (connection->state == State::Open) {
    afterHandshake(*connection, message, record.type, record.at);
  }
  // Read after the handling, so that the record of a successful hello already carries the id which
  // that hello was given.
  record.workerId = connection->workerId;
  messages_.push_back(std::move(record));
}

void Hub::sendTo(Connection& connection, const boost::json::value& message) {
  if (connection.link) connection.link->send(boost::json::serialize(message));
}

void Hub::sendFirstReply(Connection& connection, boost::json::object reply) {
  // The shop's own raw name comes first, then the one for all shops. An empty string counts as set
  // and is sent as an empty name.
  const auto& raw = switches_[connection.shop].rawShopName ? switches_[connection.shop].rawShopName
                                                            : switches_[""].rawShopName;
  if (!raw) return sendTo(connection, reply);
  reply.erase("shopName");
  std::string text = boost::json::serialize(reply);
  // Inserts the name just before the closing brace, bypassing the serializer's escaping, so the
  // value may even make the JSON invalid. The leading comma needs at least one other member in the
  // reply, which "type" provides.
  text.insert(text.size() - 1, fmt::format(R"(,"shopName":"{}")", *raw));
  if (connection.link) connection.link->send(std::move(text));
}

// The link stays open after a rejection; later messages on it are recorded without an answer.
void Hub::reject(Connection& connection, std::string_view reason) {
  connection.state = State::Rejected;
  sendTo(connection, boost::json::object{{"type", "error"}, {"message", reason}});
}

// Uses up one flag per call, the shop's own before the shared one, so if both are set the shared
// one remains for a later call. A used flag becomes false rather than unset and still shows in
// switchesJson.
bool Hub::takeOneShot(const std::string& shop, std::optional<bool> Switches::*flag) {
  for (const std::string& key : {shop, std::string()}) {
    auto& value = switches_[key].*flag;
    if (value.value_or(false)) {
      value = false;
      return true;
    }
  }
  return false;
}

void Hub::handshake(Connection& connection, const boost::json::object& message, std::string_view type) {
  if (type != "hello" && type != "resume") return reject(connection, "expected hello or resume");
  if (type == "resume") {
    const auto* id = member(message, "workerId");
    // Noted before the token is compared, so that the message record names the claimed worker even
    // if the resume is refused or left unanswered.
    if (id && id->is_int64()) connection.workerId = id->as_int64();
  }
  // Both references stay valid although the second lookup may insert an entry, since std::map
  // insertion does not move existing ones.
  const auto& mine = switches_[connection.shop];
  const auto& all = switches_[""];
  // A shop's explicit false beats a true for all shops. Silence is tested before the canned
  // replies, so it does not use one up.
  if (mine.silent.value_or(all.silent.value_or(false))) {
    connection.state = State::Silent;
    return;
  }
  // A canned reply takes the place of hello and resume: neither runs, so no worker is added and no
  // pairing key is taken, yet the connection counts as open.
  for (auto* reply : {&switches_[connection.shop].nextHandshakeReply, &switches_[""].nextHandshakeReply}) {
    if (*reply) {
      connection.state = State::Open;
      if (connection.link) connection.link->send(std::move(**reply));
      reply->reset();
      return;
    }
  }
  // Both resume and hello dereference the shop without a check of their own and rely on this one.
  if (!registry_.shop(connection.shop)) return reject(connection, "unknown shop");
  if (type == "resume") return resume(connection, message);
  hello(connection, message);
}

// Picks the key text for the first reply and sets the key that sendJob will sign with on this
// connection. Empty text means that the caller leaves shopPublicKey out. With "rsa" the worker is
// shown an RSA key while jobs are still signed with the shop's normal key; an unrecognised kind
// gives the normal key.
Result<std::string> Hub::shopKeyText(Connection& connection, Shop& shop) {
  const std::string kind =
      switches_[connection.shop].shopKey.value_or(switches_[""].shopKey.value_or(std::string("p256")));
  connection.signingKey = KeyKind::P256;
  if (kind == "missing") return std::string();
  if (kind != "p384" && kind != "rsa") return shop.publicKey;
  Pkey& key = kind == "p384" ? shop.p384Key : shop.rsaKey;
  // Made on first use and kept in the shop, so later connections of that shop are shown the same
  // key.
  if (!key) {
    auto made = generateKey(kind == "p384" ? KeyKind::P384 : KeyKind::Rsa);
    if (!made) return std::unexpected(made.error());
    key = std::move(*made);
  }
  // A P-384 key signs the jobs too, so that only the curve check can refuse them.
  if (kind == "p384") connection.signingKey = KeyKind::P384;
  return publicKeyText(key.get());
}

void Hub::resume(Connection& connection, const boost::json::object& message) {
  const auto token = textMember(message, "connectionToken");
  Worker* worker = registry_.worker(connection.workerId);
  const bool known = worker && token && worker->shop == connection.shop && worker->connectionToken == *token;
  // The one-shot flag is tested first, so this resume uses it up even if it would have been
  // refused anyway.
  if (takeOneShot(connection.shop, &Switches::rejectNextResume) || !known) {
    return reject(connection, "unknown worker or token");
  }
  Shop& shop = *registry_.shop(connection.shop);
  auto keyText = shopKeyText(connection, shop);
  if (!keyText) return reject(connection, keyText.error().message);
  boost::json::object reply{{"type", "resumed"}, {"name", worker->name}, {"shopName", shop.name},
                            {"publicIp", connection.remote}};
  if (!keyText->empty()) reply["shopPublicKey"] = *keyText;
  // Set only after the key text is ready, so a failure there ends in the rejected state instead.
  connection.state = State::Open;
  sendFirstReply(connection, std::move(reply));
}

void Hub::hello(Connection& connection, const boost::json::object& message) {
  const auto pairingKey = textMember(message, "pairingKey");
  const auto publicKey = textMember(message, "publicKey");
  if (!pairingKey || !publicKey) return reject(connection, "hello needs pairingKey and publicKey");
  // Checked before the pairing key is taken, so a hello with an unusable public key never gets
  // that far.
  if (auto checked = checkRsaPublicKey(*publicKey); !checked) return reject(connection, checked.error().message);
  auto key = registry_.takePairingKey(connection.shop, *pairingKey);
  if (!key) return reject(connection, "unknown pairing key");
  Worker fresh;
  fresh.shop = connection.shop;
  // A name attached to the pairing key wins over the one the worker sends; with neither, the name
  // is empty.
  fresh.name = !key->name.empty() ? key->name : textMember(message, "name").value_or("");
  fresh.publicKey = *publicKey;
  auto worker = registry_.addWorker(std::move(fresh));
  if (!worker) return reject(connection, worker.error().message);
  registry_.save();
  Shop& shop = *registry_.shop(connection.shop);
  auto keyText = shopKeyText(connection, shop);
  if (!keyText) return reject(connection, keyText.error().message);
  // A hello carries no worker id, so the connection learns it here; selection by worker and the
  // message record depend on it.
  connection.workerId = (*worker)->id;
  connection.state = State::Open;
  boost::json::object reply{{"type", "paired"},
                            {"workerId", (*worker)->id},
                            {"connectionToken", (*worker)->connectionToken},
                            {"name", (*worker)->name},
                            {"shopName", shop.name},
                            {"publicIp", connection.remote}};
  if (!keyText->empty()) reply["shopPublicKey"] = *keyText;
  sendFirstReply(connection, std::move(reply));
}

void Hub::afterHandshake(Connection& connection, const boost::json::object& message, std::string_view type,
                         const std::string& at) {
  if (type == "jobResult") {
    const std::string jobId = textMember(message, "jobId").value_or("");
    // A result for an id that was never sent still creates a job, credited to this connection; one
    // without a jobId is filed under the empty id. Repeated results for a job are appended in
    // order of arrival.
    auto [entry, isNew] = jobs_.try_emplace(jobId);
    if (isNew) {
      entry->second.jobId = jobId;
      entry->second.workerId = connection.workerId;
      entry->second.connection = connection.id;
      jobOrder_.push_back(jobId);
    }
    boost::json::object ack{{"at", at}, {"message", message}};
    if (const auto* success = member(message, "success")) ack["success"] = *success;
    if (const auto* error = member(message, "error")) ack["error"] = *error;
    entry->second.acks.push_back(std::move(ack));
    return;
  }
  Worker* worker = registry_.worker(connection.workerId);
  // Results are handled above this check, so they are kept even when the worker is no longer
  // registered.
  if (!worker) return;
  if (type == "printers") {
    // The whole message replaces the previous printer report; nothing is merged.
    worker->printers = message;
    worker->printersAt = at;
    registry_.save();
  } else if (type == "requestStats") {
    const Shop* shop = registry_.shop(connection.shop);
    sendTo(connection, boost::json::object{{"type", "stats"},
                                           {"workflowCount", shop ? shop->workflowCount : 0},
                                           {"printedToday", shop ? shop->printedToday : 0}});
  } else if (type == "scrub") {
    // The worker pointer must not be used after this call. The scrubbed state then keeps the
    // connection from being selected by worker id, though its link stays open.
    registry_.removeWorker(worker->id);
    registry_.save();
    connection.state = State::Scrubbed;
  }
}

// Fields that are set must all match, and closed connections never do. The result is in ascending
// id order, that is, oldest connection first.
std::vector<Hub::Connection*> Hub::select(const Selector& selector) {
  std::vector<Connection*> out;
  for (auto& [id, connection] : connections_) {
    if (!connection.link) continue;
    if (selector.connectionId && *selector.connectionId != id) continue;
    // A resume stores its claimed worker id before it is verified, so the id counts only once the
    // connection is open. Selection by connection or shop also reaches connections in other
    // states.
    if (selector.workerId && (*selector.workerId != connection.workerId || connection.state != State::Open)) continue;
    if (selector.shop && *selector.shop != connection.shop) continue;
    out.push_back(&connection);
  }
  return out;
}

// The text is sent as given, without a check that it is JSON, so malformed messages can be pushed
// too.
Result<std::vector<std::int64_t>> Hub::push(const Selector& selector, const std::string& text) {
  std::vector<std::int64_t> reached;
  for (auto* connection : select(selector)) {
    connection->link->send(text);
    reached.push_back(connection->id);
  }
  if (reached.empty()) return fail("no open connection matches");
  return reached;
}

Result<std::vector<std::int64_t>> Hub::drop(const Selector& selector) {
  std::vector<std::int64_t> reached;
  for (auto* connection : select(selector)) {
    // The collected pointers survive a close, because closed clears the link and keeps the map
    // entry.
    connection->link->drop();
    reached.push_back(connection->id);
  }
  if (reached.empty()) return fail("no open connection matches");
  return reached;
}

Result<std::vector<std::int64_t>> Hub::stall(const Selector& selector) {
  std::vector<std::int64_t> reached;
  for (auto* connection : select(selector)) {
    connection->link->stall();
    // The link is kept, so a stalled connection still counts as connected and can still be picked
    // for jobs.
    connection->stalled = true;
    reached.push_back(connection->id);
  }
  if (reached.empty()) return fail("no open connection matches");
  return reached;
}

bool Hub::connected(std::int64_t workerId) const {
  for (const auto& [id, connection] : connections_) {
    if (connection.link && connection.state == State::Open && connection.workerId == workerId) return true;
  }
  return false;
}

Result<boost::json::object> Hub::sendJob(const JobOrder& order) {
  const Worker* worker = registry_.worker(order.workerId);
  if (!worker) return fail(fmt::format("unknown worker {}", order.workerId));
  if (worker->publicKey.empty()) return fail(fmt::format("worker {} has no public key", order.workerId));
  auto reached = select(Selector{.connectionId = {}, .workerId = order.workerId, .shop = {}});
  if (reached.empty()) return fail(fmt::format("worker {} is not connected", order.workerId));
  // Takes the most recently opened connection: if a worker has both 3 and 7 open, the job goes to
  // 7, as 3 may be left over from before a reconnect.
  Connection& connection = *reached.back();
  Shop* shop = registry_.shop(connection.shop);
  if (!shop) return fail("the worker's shop is gone");
  // The P-384 key exists at this point, because shopKeyText creates it before it sets that signing
  // kind.
  EVP_PKEY* signer = connection.signingKey == KeyKind::P384 ? shop->p384Key.get() : shop->key.get();
  auto sealed = sealJob(order.document, worker->publicKey, signer, order.tamper);
  if (!sealed) return failWrap("seal job", sealed.error());

  // Made-up ids advance the counter only here, after sealing has succeeded, so a failed order uses
  // up no number.
  const std::string jobId = order.jobId.empty() ? fmt::format("job-{}", nextJob_++) : order.jobId;
  std::string text = boost::json::serialize(boost::json::object{{"type", "job"},
                                                                {"jobId", jobId},
                                                                {"printerName", order.printerName},
                                                                {"savePath", order.savePath},
                                                                {"saveName", order.saveName},
                                                                {"encryptedKey", sealed->encryptedKey},
                                                                {"iv", sealed->iv},
                                                                {"ciphertext", sealed->ciphertext},
                                                                {"signature", sealed->signature}});
  // Has to be computed before the text is moved into deliver.
  const std::size_t frameBytes = textFrameSize(text.size());
  Delivery delivery = order.delivery;
  // A split or a cut always leaves something on each side of it.
  if (delivery.mode == Delivery::Mode::Split) delivery.at = std::clamp<std::size_t>(delivery.at, 1, text.size() - 1);
  // Split counts bytes of the text, while Cut counts bytes of the frame, header included. A text
  // of 500 bytes makes a frame of 504, so a cut at 9999 becomes 503 and a cut at 0 becomes 1.
  if (delivery.mode == Delivery::Mode::Cut) delivery.at = std::clamp<std::size_t>(delivery.at, 1, frameBytes - 1);
  connection.link->deliver(std::move(text), delivery);
  auto [entry, isNew] = jobs_.try_emplace(jobId);
  // An id that is sent again keeps its first place in the order.
  if (isNew) jobOrder_.push_back(jobId);
  Job& job = entry->second;
  job.jobId = jobId;
  job.workerId = order.workerId;
  job.connection = connection.id;
  job.sentAt = nowText();
  job.documentBytes = order.document.size();
  // Drops the results of an earlier sending under the same id, so that "result" speaks for the
  // latest one.
  job.acks.clear();
  boost::json::object answer{{"jobId", jobId}, {"connectionId", connection.id}, {"frameBytes", frameBytes}};
  // Reports the position after clamping, which may differ from the one ordered.
  if (delivery.mode == Delivery::Mode::Split || delivery.mode == Delivery::Mode::Cut) answer["at"] = delivery.at;
  return answer;
}

boost::json::array Hub::connectionsJson() const {
  boost::json::array out;
  for (const auto& [id, connection] : connections_) {
    boost::json::object entry{{"connectionId", id},
                              {"shop", connection.shop},
                              {"workerId", connection.workerId},
                              {"state", stateName(static_cast<int>(connection.state))},
                              {"open", connection.link != nullptr},
                              {"tls", connection.tls},
                              {"remote", connection.remote},
                              {"openedAt", connection.openedAt},
                              {"closedAt", connection.closedAt},
                              {"closeReason", connection.closeReason},
                              {"pings", connection.pings},
                              {"messages", connection.messages},
                              {"stalled", connection.stalled}};
    // The key is present in each entry, with null when no close code was recorded.
    entry["closeCode"] = connection.closeCode ? boost::json::value(*connection.closeCode) : boost::json::value();
    out.push_back(std::move(entry));
  }
  return out;
}

boost::json::array Hub::messagesJson(const MessageFilter& filter) const {
  boost::json::array out;
  for (const auto& message : messages_) {
    // The bound is exclusive: a caller passes the last number it has seen, so 5 returns messages
    // from 6 on.
    if (message.seq <= filter.since) continue;
    if (filter.workerId && *filter.workerId != message.workerId) continue;
    if (filter.connectionId && *filter.connectionId != message.connection) continue;
    if (filter.shop && *filter.shop != message.shop) continue;
    if (filter.type && *filter.type != message.type) continue;
    out.push_back(boost::json::object{{"seq", message.seq},
                                      {"at", message.at},
                                      {"connectionId", message.connection},
                                      {"shop", message.shop},
                                      {"workerId", message.workerId},
                                      {"type", message.type},
                                      {"text", message.text}});
  }
  return out;
}

// "result" is the latest acknowledgement, or null while none has arrived; an unknown id gives
// nullopt.
std::optional<boost::json::object> Hub::jobJson(const std::string& jobId) const {
  auto at = jobs_.find(jobId);
  if (at == jobs_.end()) return std::nullopt;
  const Job& job = at->second;
  return boost::json::object{{"jobId", job.jobId},
                             {"workerId", job.workerId},
                             {"connectionId", job.connection},
                             {"sentAt", job.sentAt},
                             {"documentBytes", job.documentBytes},
                             {"acks", job.acks},
                             {"result", job.acks.empty() ? boost::json::value() : job.acks.back()}};
}

boost::json::array Hub::jobsJson(std::optional<std::int64_t> workerId) const {
  boost::json::array out;
  // Goes through jobOrder_ because the map sorts ids as text, which would put job-10 before job-2.
  // Each id in the list has an entry in jobs_, so the lookups below cannot miss.
  for (const auto& id : jobOrder_) {
    const auto& job = jobs_.at(id);
    if (workerId && *workerId != job.workerId) continue;
    out.push_back(*jobJson(id));
  }
  return out;
}

// Lists only values that are set, with the entry for all shops shown as "*". Lookups elsewhere
// create entries, so a shop can appear with an empty object.
boost::json::object Hub::switchesJson() const {
  boost::json::object out;
  for (const auto& [shop, value] : switches_) {
    boost::json::object entry;
    if (value.silent) entry["silent"] = *value.silent;
    if (value.rejectNextResume) entry["rejectNextResume"] = *value.rejectNextResume;
    if (value.shopKey) entry["shopKey"] = *value.shopKey;
    if (value.nextHandshakeReply) entry["nextHandshakeReply"] = *value.nextHandshakeReply;
    if (value.rawShopName) entry["rawShopName"] = *value.rawShopName;
    out[shop.empty() ? std::string("*") : shop] = std::move(entry);
  }
  return out;
}

}  // namespace qm::devcloud
