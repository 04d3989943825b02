#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

#include "wsclient/keepalive.h"

namespace qm::wsclient {

Status enableKeepAlive(std::intptr_t socket, const KeepAlive& settings) {
  const int fd = static_cast<int>(socket);
  const auto set = [fd](int level, int name, int value, std::string_view what) -> Status {
    if (::setsockopt(fd, level, name, &value, sizeof value) != 0) return std::unexpected(systemError(what, errno));
    return {};
  };
  // TCP_KEEPIDLE, TCP_KEEPINTVL and TCP_KEEPCNT count whole seconds (tcp(7)).
  auto status = set(SOL_SOCKET, SO_KEEPALIVE, 1, "keep-alive");
  if (status) status = set(IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(settings.idle.count()), "keep-alive idle");
  if (status) {
    status = set(IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(settings.interval.count()), "keep-alive interval");
  }
  if (status) status = set(IPPROTO_TCP, TCP_KEEPCNT, settings.probes, "keep-alive probes");
  return status;
}

}  // namespace qm::wsclient
