#include "loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdlib>

LoopbackServer::LoopbackServer() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (!listener_ || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listener_.get(), 4) != 0 ||
      ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::abort();
  }
  port_ = ntohs(addr.sin_port);
}

bool LoopbackServer::waitForCaller() {
  pollfd p{.fd = listener_.get(), .events = POLLIN, .revents = 0};
  return ::poll(&p, 1, 10'000) == 1;
}

void LoopbackServer::hangUp() {
  const qm::Fd caller(::accept(listener_.get(), nullptr, nullptr));
}

void LoopbackServer::answer(const std::string& raw) {
  qm::Fd caller(::accept(listener_.get(), nullptr, nullptr));
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(caller.get(), buf, sizeof buf, 0);
    if (n <= 0) return;
    head.append(buf, static_cast<std::size_t>(n));
  }
  (void)!::send(caller.get(), raw.data(), raw.size(), MSG_NOSIGNAL);
}
