/*
 * Pairs workers by device code, holding one entry per issued code in memory. A start call
 * validates the worker's RSA key and stores a pending entry with a code for the merchant and a
 * token for the worker. A claim, by hand or automatic, looks the entry up by code and registers a
 * worker from it. Polls find the entry by token and hand over the worker's identity once the
 * status is "claimed". Start and poll first ask for an injected answer, which replaces their work
 * entirely.
 */
#include "devcloud/device.h"

#include <fmt/format.h>

#include <algorithm>

#include "devcloud/crypto.h"

namespace qm::devcloud {
namespace {

// No 0/O or 1/I/L: the merchant types the code by hand.
constexpr std::string_view kCodeAlphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";

// Turns eight random bytes into eight characters with a hyphen after the fourth, such as
// ABCD-2345. The alphabet has 31 characters, so byte 40 gives index 9, the letter K.
Result<std::string> newCode() {
  auto raw = randomBytes(8);
  if (!raw) return std::unexpected(raw.error());
  std::string code;
  for (std::size_t i = 0; i < raw->size(); ++i) {
    if (i == 4) code.push_back('-');
    // Without the cast, a negative char would become a huge size_t before the modulo.
    code.push_back(kCodeAlphabet[static_cast<unsigned char>((*raw)[i]) % kCodeAlphabet.size()]);
  }
  return code;
}

}  // namespace

// A used-up injection stays in the map with remaining at 0 and no longer matches, so the endpoint
// returns to its normal work.
std::optional<HttpAnswer> DeviceCodes::injected(const std::string& endpoint) {
  auto at = injections_.find(endpoint);
  if (at == injections_.end() || at->second.remaining <= 0) return std::nullopt;
  --at->second.remaining;
  return textAnswer(at->second.status, at->second.body, "application/json");
}

// The pointer leads into codes_, so it must not be kept across a later start call, whose push_back
// may move the entries.
DeviceCodes::Code* DeviceCodes::byCode(const std::string& code) {
  for (auto& entry : codes_) {
    if (entry.code == code) return &entry;
  }
  return nullptr;
}

HttpAnswer DeviceCodes::start(const HttpRequest& request) {
  if (auto answer = injected("start")) return *answer;
  Fields fields(request.body);
  Code entry;
  entry.hostname = fields.text("hostname");
  entry.publicKey = fields.text("publicKey");
  if (fields.error()) return errorAnswer(400, *fields.error());
  // claim copies this key into the worker without checking it again, so a bad key has to be
  // refused here.
  if (auto checked = checkRsaPublicKey(entry.publicKey); !checked) return errorAnswer(400, checked.error().message);
  auto code = newCode();
  auto token = randomHex(24);
  if (!code || !token) return errorAnswer(500, code ? token.error().message : code.error().message);
  entry.code = *code;
  entry.pollToken = *token;
  entry.startedAt = nowText();
  // The deadline is fixed when the code is issued, so a later setLifetime affects only later
  // codes. The steady clock keeps it independent of changes to the system time.
  entry.expires = std::chrono::steady_clock::now() + std::chrono::seconds(lifetimeSeconds_);
  codes_.push_back(entry);
  // This must follow the push_back, because claim searches codes_ for the code.
  if (!autoClaimShop_.empty()) {
    if (auto claimed = claim(entry.code, autoClaimShop_, autoClaimName_); !claimed) {
      return errorAnswer(500, claimed.error().message);
    }
  }
  return jsonAnswer(boost::json::object{{"deviceCode", entry.code},
                                        {"pollToken", entry.pollToken},
                                        {"expiresInSeconds", lifetimeSeconds_},
                                        {"adminAppPath", "/apps/quillmark-print/pair"}});
}

HttpAnswer DeviceCodes::poll(const HttpRequest& request) {
  if (auto answer = injected("poll")) return *answer;
  Fields fields(request.body);
  const std::string token = fields.text("pollToken");
  if (fields.error()) return errorAnswer(400, *fields.error());
  auto at = std::find_if(codes_.begin(), codes_.end(), [&](const Code& code) { return code.pollToken == token; });
  if (at == codes_.end()) return errorAnswer(404, "unknown poll token");
  Code& entry = *at;
  ++entry.polls;
  // Expiry is applied when a poll arrives, not by a timer, and only to pending codes, so a claimed
  // one goes on answering with its identity.
  if (entry.status == "pending" && std::chrono::steady_clock::now() >= entry.expires) entry.status = "expired";
  if (entry.status != "claimed") return jsonAnswer(boost::json::object{{"status", entry.status}});
  // The worker is looked up on each poll, and the token is sent as empty text if the registry no
  // longer has it.
  const Worker* worker = registry_.worker(entry.workerId);
  return jsonAnswer(boost::json::object{{"status", "claimed"},
                                        {"workerId", entry.workerId},
                                        {"connectionToken", worker ? worker->connectionToken : std::string()},
                                        {"shopDomain", entry.shop}});
}

// The checks and addWorker come before any change to the entry, so a failed claim leaves the code
// pending and it can be tried again. A second claim of the same code fails on the status check.
Result<boost::json::object> DeviceCodes::claim(const std::string& code, const std::string& shop,
                                               const std::string& name) {
  Code* entry = byCode(code);
  if (!entry) return fail(fmt::format("unknown device code {}", code));
  if (entry->status != "pending") return fail(fmt::format("device code {} is {}", code, entry->status));
  if (!registry_.shop(shop)) return fail(fmt::format("unknown shop {}", shop));
  Worker fresh;
  fresh.shop = shop;
  fresh.name = name.empty() ? entry->hostname : name;
  fresh.publicKey = entry->publicKey;
  auto worker = registry_.addWorker(std::move(fresh));
  if (!worker) return std::unexpected(worker.error());
  registry_.save();
  entry->status = "claimed";
  entry->workerId = (*worker)->id;
  entry->shop = shop;
  return workerJson(**worker);
}

// Overrides whatever status the entry has, "claimed" included; a worker already created stays in
// the registry.
Status DeviceCodes::expire(const std::string& code) {
  Code* entry = byCode(code);
  if (!entry) return fail(fmt::format("unknown device code {}", code));
  entry->status = "expired";
  return {};
}

Status DeviceCodes::setAutoClaim(const std::string& shop, const std::string& name) {
  if (!shop.empty() && !registry_.shop(shop)) return fail(fmt::format("unknown shop {}", shop));
  autoClaimShop_ = shop;
  autoClaimName_ = name;
  return {};
}

// A new injection replaces the earlier one for that endpoint along with its remaining count, so a
// count of 0 cancels it.
Status DeviceCodes::inject(const std::string& endpoint, unsigned status, std::string body, std::int64_t count) {
  if (endpoint != "start" && endpoint != "poll") return fail("endpoint must be \"start\" or \"poll\"");
  injections_[endpoint] = Injection{status, std::move(body), count};
  return {};
}

boost::json::object DeviceCodes::json() const {
  boost::json::array codes;
  for (const auto& entry : codes_) {
    codes.push_back(boost::json::object{{"deviceCode", entry.code},
                                        {"pollToken", entry.pollToken},
                                        {"hostname", entry.hostname},
                                        {"publicKey", entry.publicKey},
                                        {"startedAt", entry.startedAt},
                                        {"status", entry.status},
                                        {"workerId", entry.workerId},
                                        {"shop", entry.shop},
                                        {"polls", entry.polls}});
  }
  return boost::json::object{
      {"codes", codes}, {"expiresInSeconds", lifetimeSeconds_}, {"autoClaimShop", autoClaimShop_}};
}

}  // namespace qm::devcloud
