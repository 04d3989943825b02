#include "devicepair/devicepair.h"

#include <fmt/format.h>

#include <initializer_list>
#include <string_view>

#include "base/http.h"
#include "base/json_reader.h"
#include "base/json_writer.h"

namespace qm::devicepair {
namespace {

using Clock = Context::Clock;

// Both answers are a few hundred bytes; a runaway body is cut here and then
// fails to decode instead of filling memory for the whole time-out.
constexpr std::size_t kMaxBody = 1 << 20;

// POSTs body and returns the answer's body when the status is 200. Any other
// status ends the exchange before its body is read.
Result<std::string> post(const std::string& url, std::string body, std::string_view endpoint, const Context& ctx) {
  const http::Request request{.method = "POST",
                              .url = url,
                              .headers = {{"Content-Type", "application/json"}},
                              .body = std::move(body),
                              .timeout = kRequestTimeout,
                              .maxBody = kMaxBody};
  std::string received;
  const http::BodyHandler handler{
      .head = [endpoint](const http::Response& head) -> Status {
        if (head.status != 200) return fail(fmt::format("{}: unexpected status {}", endpoint, head.status));
        return {};
      },
      .chunk = [&received](std::string_view chunk) -> Status {
        received.append(chunk);
        return {};
      }};
  if (auto sent = http::send(request, ctx, handler); !sent) return std::unexpected(sent.error());
  return received;
}

// Every member is read; the first failure is the one reported.
Status firstFailure(std::initializer_list<Status> fields) {
  for (const Status& field : fields) {
    if (!field) return field;
  }
  return {};
}

Status readStart(json::ObjectReader& in, StartResult& out) {
  return firstFailure({in.field("deviceCode", out.DeviceCode), in.field("pollToken", out.PollToken),
                       in.field("expiresInSeconds", out.ExpiresInSeconds),
                       in.field("adminAppPath", out.AdminAppPath)});
}

Status readPoll(json::ObjectReader& in, PollResult& out) {
  return firstFailure({in.field("status", out.Status), in.field("workerId", out.WorkerID),
                       in.field("connectionToken", out.ConnectionToken), in.field("shopDomain", out.ShopDomain)});
}

template <typename T>
Result<T> decodeAnswer(std::string_view answer, std::string_view goType, Status (*read)(json::ObjectReader&, T&)) {
  auto document = json::parseFirst(answer);
  if (!document) return std::unexpected(document.error());
  auto reader = json::readObject(*document, goType);
  if (!reader) return std::unexpected(reader.error());
  T record;
  if (auto filled = read(*reader, record); !filled) return std::unexpected(filled.error());
  return record;
}

// A JSON exchange with one of the two endpoints: the 200 answer's record.
template <typename T>
Result<T> exchange(const std::string& url, std::string body, std::string_view endpoint, std::string_view goType,
                   Status (*read)(json::ObjectReader&, T&), const Context& ctx) {
  auto answer = post(url, std::move(body), endpoint, ctx);
  if (!answer) return std::unexpected(answer.error());
  return decodeAnswer(*answer, goType, read);
}

Result<PollResult> poll(const std::string& baseUrl, const std::string& pollToken, const Context& ctx) {
  return exchange(baseUrl + "/device/poll",
                  json::Writer().beginObject().key("pollToken").string(pollToken).endObject().take(), "device/poll",
                  "devicepair.pollResponse", readPoll, ctx);
}

Clock::time_point saturatingAdd(Clock::time_point from, std::chrono::nanoseconds span) {
  if (span <= std::chrono::nanoseconds::zero()) return from;
  const auto room = Clock::time_point::max() - from;
  if (span > std::chrono::duration_cast<std::chrono::nanoseconds>(room)) return Clock::time_point::max();
  return from + std::chrono::duration_cast<Clock::duration>(span);
}

}  // namespace

Result<StartResult> decodeStartAnswer(std::string_view answer) {
  return decodeAnswer(answer, "devicepair.startResponse", readStart);
}

Result<PollResult> decodePollAnswer(std::string_view answer) {
  return decodeAnswer(answer, "devicepair.pollResponse", readPoll);
}

Result<StartResult> Start(const std::string& baseUrl, const std::string& hostname, const std::string& publicKey,
                          const Context& ctx) {
  return exchange(baseUrl + "/device/start",
                  json::Writer().beginObject().key("hostname").string(hostname).key("publicKey").string(publicKey)
                      .endObject().take(),
                  "device/start", "devicepair.startResponse", readStart, ctx);
}

Result<PollResult> WaitForClaim(const std::string& baseUrl, const std::string& pollToken,
                                std::chrono::nanoseconds timeout, const Context& ctx,
                                std::chrono::milliseconds pollInterval) {
  const Clock::time_point deadline = saturatingAdd(Clock::now(), timeout);
  // The deadline is only checked before a poll, so the last sleep may run past it.
  while (Clock::now() < deadline) {
    auto polled = poll(baseUrl, pollToken, ctx);
    if (!polled) return std::unexpected(polled.error());
    if (polled->Status == "claimed") return polled;
    if (polled->Status == "expired") return fail("pairing code expired, unclaimed");
    if (ctx.waitFor(pollInterval)) return std::unexpected(ctx.err().error());
  }
  return fail("timed out waiting for pairing");
}

}  // namespace qm::devicepair
