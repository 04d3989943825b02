#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"

// The cloud's device-code pairing API: a short code for the merchant to
// enter in the shop's admin, then polls until the code is claimed.
namespace qm::devicepair {

struct StartResult {
  std::string DeviceCode{};
  std::string PollToken{};
  std::int64_t ExpiresInSeconds = 0;
  std::string AdminAppPath{};
};

struct PollResult {
  std::string Status{};  // only "claimed" and "expired" mean anything; the rest is pending
  std::int64_t WorkerID = 0;
  std::string ConnectionToken{};
  std::string ShopDomain{};
};

inline constexpr std::chrono::seconds kRequestTimeout{10};
inline constexpr std::chrono::seconds kPollInterval{3};

// The paths are appended to baseUrl as they are: no slash is added or removed.
// Transport and JSON decoding errors come back unchanged; any status but 200
// is "device/start: unexpected status N".
Result<StartResult> Start(const std::string& baseUrl, const std::string& hostname, const std::string& publicKey,
                          const Context& ctx = {});

// Polls at once and then every pollInterval until the code is claimed (the
// claim is returned), expired, or timeout has passed; a failed poll ends the
// wait. The background context never ends it; tests may.
Result<PollResult> WaitForClaim(const std::string& baseUrl, const std::string& pollToken,
                                std::chrono::nanoseconds timeout, const Context& ctx = {},
                                std::chrono::milliseconds pollInterval = kPollInterval);

// The two endpoints' 200 answers, as Start and WaitForClaim read them.
Result<StartResult> decodeStartAnswer(std::string_view answer);
Result<PollResult> decodePollAnswer(std::string_view answer);

}  // namespace qm::devicepair
