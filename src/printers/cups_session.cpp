#include "printers/cups_session.h"

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace qm::printers::cups {
namespace {

using Clock = std::chrono::steady_clock;

// How long a waiting request goes between asking whether the bound has
// passed; libcups itself asks no more often than about once a second, so a
// request may overrun the bound by that much.
constexpr std::chrono::milliseconds kPollEvery{250};

}  // namespace

struct Connection::State {
  http_t* http = nullptr;
  Clock::time_point deadline;
};

void Connection::Close::operator()(State* state) const {
  if (state->http != nullptr) httpClose(state->http);
  delete state;
}

Result<Connection> Connection::open(std::chrono::milliseconds bound) {
  std::unique_ptr<State, Close> state(new State{.http = nullptr, .deadline = Clock::now() + bound});
  const char* server = cupsServer();
  state->http = httpConnect2(server, ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1,
                             static_cast<int>(bound.count()), nullptr);
  if (state->http == nullptr) return fail(fmt::format("connect to {}: {}", server, cupsLastErrorString()));
  // libcups calls back whenever a read or write has waited this long; a 0
  // answer abandons the request.
  const double pollSeconds = std::chrono::duration<double>(std::min(kPollEvery, bound)).count();
  httpSetTimeout(
      state->http, pollSeconds,
      [](http_t*, void* data) { return Clock::now() < static_cast<State*>(data)->deadline ? 1 : 0; },
      state.get());
  return Connection(std::move(state));
}

http_t* Connection::http() const { return state_->http; }

Error Connection::lastError() const {
  if (Clock::now() >= state_->deadline) {
    return Error("CUPS did not answer in time", std::make_error_code(std::errc::timed_out));
  }
  return Error(cupsLastErrorString());
}

Result<Destinations> Destinations::get(const Connection& connection) {
  cups_dest_t* dests = nullptr;
  const int count = cupsGetDests2(connection.http(), &dests);
  Destinations list(count, dests);
  const ipp_status_t status = cupsLastError();
  // A scheduler without queues answers "not found".
  if (status >= IPP_STATUS_REDIRECTION_OTHER_SITE && status != IPP_STATUS_ERROR_NOT_FOUND) {
    return std::unexpected(connection.lastError());
  }
  return list;
}

Destinations::Destinations(Destinations&& other) noexcept
    : count_(std::exchange(other.count_, 0)), dests_(std::exchange(other.dests_, nullptr)) {}

Destinations::~Destinations() {
  if (dests_ != nullptr) cupsFreeDests(count_, dests_);
}

std::span<cups_dest_t> Destinations::all() const {
  if (dests_ == nullptr) return {};
  return {dests_, static_cast<std::size_t>(count_)};
}

cups_dest_t* Destinations::find(const std::string& name) const {
  auto dests = all();
  auto it = std::ranges::find_if(dests, [&](const cups_dest_t& d) { return d.instance == nullptr && name == d.name; });
  return it == dests.end() ? nullptr : &*it;
}

Status Destinations::save(const Connection& connection) const {
  errno = 0;
  if (cupsSetDests2(connection.http(), count_, dests_) == 0) return {};
  if (errno != 0) return std::unexpected(systemError(errno));
  return std::unexpected(connection.lastError());
}

std::string reasonKeywords(ipp_attribute_t* attr) {
  std::string joined;
  for (int i = 0; attr != nullptr && i < ippGetCount(attr); ++i) {
    const char* keyword = ippGetString(attr, i, nullptr);
    if (keyword == nullptr || std::string_view(keyword) == "none") continue;
    if (!joined.empty()) joined += ", ";
    joined += keyword;
  }
  return joined;
}

}  // namespace qm::printers::cups
