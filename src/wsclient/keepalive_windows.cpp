#include <winsock2.h>
#include <mstcpip.h>
#include <ws2tcpip.h>

#include "base/wide_windows.h"
#include "wsclient/keepalive.h"

namespace qm::wsclient {
namespace {

// TCP_KEEPCNT of the Windows SDK (ws2ipdef.h); mingw-w64's headers lack it.
constexpr int kTcpKeepCount = 16;

}  // namespace

Status enableKeepAlive(std::intptr_t socket, const KeepAlive& settings) {
  const auto s = static_cast<SOCKET>(socket);
  // Idle time and interval in milliseconds, the one form every Windows
  // version (and Wine) takes.
  tcp_keepalive values{1, static_cast<ULONG>(settings.idle.count() * 1000),
                       static_cast<ULONG>(settings.interval.count() * 1000)};
  DWORD returned = 0;
  if (WSAIoctl(s, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr, nullptr) != 0) {
    return std::unexpected(win::windowsError("keep-alive", static_cast<unsigned long>(WSAGetLastError())));
  }
  // The probe count is settable from Windows 10 1703 on; older systems keep
  // their own (ten), which only delays the end of a dead connection.
  const DWORD probes = static_cast<DWORD>(settings.probes);
  (void)setsockopt(s, IPPROTO_TCP, kTcpKeepCount, reinterpret_cast<const char*>(&probes), sizeof probes);
  return {};
}

}  // namespace qm::wsclient
