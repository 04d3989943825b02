#include "netinfo/netinfo.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <algorithm>
#include <chrono>

#include "base/context.h"
#include "base/http.h"
#include "base/ip_text.h"
#include "base/text.h"

namespace qm::netinfo {
namespace {

constexpr std::chrono::milliseconds kLookupLimit{3000};
constexpr std::size_t kMaxBody = 64;

bool splitHostPort(const std::string& target, std::string& host, std::string& port) {
  auto colon = target.rfind(':');
  if (colon == std::string::npos) return false;
  host = target.substr(0, colon);
  port = target.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return !host.empty() && !port.empty();
}

bool parsePort(const std::string& text, std::uint16_t& port) {
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return false;
  }
  port = static_cast<std::uint16_t>(value);
  return true;
}

}  // namespace

bool isIPAddress(const std::string& text) { return ip::parse(text).has_value(); }

std::string dialLocal(const std::string& network, const std::string& target) {
  namespace asio = boost::asio;
  std::string host, portText;
  std::uint16_t port = 0;
  if (!splitHostPort(target, host, portText) || !parsePort(portText, port)) return {};
  const auto bytes = ip::parse(host);
  const bool v6 = network == "udp6";
  if (!bytes) return {};
  const bool mapped = std::equal(bytes->begin(), bytes->begin() + 12,
                                 ip::Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}.begin());
  if (mapped == v6) return {};
  const asio::ip::address address =
      v6 ? asio::ip::address(asio::ip::address_v6(*bytes)) : asio::ip::address(asio::ip::make_address_v4(
                                                                   asio::ip::v4_mapped, asio::ip::address_v6(*bytes)));

  // Connecting a UDP socket only chooses the route; nothing is sent.
  asio::io_context io;
  asio::ip::udp::socket socket(io);
  boost::system::error_code ec;
  socket.open(v6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), ec);
  if (!ec) socket.connect({address, port}, ec);
  if (ec) return {};
  const auto local = socket.local_endpoint(ec);
  if (ec) return {};
  // Without a zone: the address alone, as the system writes it.
  if (local.address().is_v6()) return asio::ip::address_v6(local.address().to_v6().to_bytes()).to_string();
  return local.address().to_string();
}

std::string fetchPublicIP(const std::string& url) {
  http::Request request{.url = url, .timeout = kLookupLimit, .maxBody = kMaxBody};
  auto response = http::send(request, withTimeout(background(), kLookupLimit));
  if (!response || response->status != 200) return {};
  std::string address(text::trimSpace(response->body));
  return isIPAddress(address) ? address : std::string();
}

}  // namespace qm::netinfo
