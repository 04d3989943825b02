#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <string>

#include "base/fd.h"

// A loopback address where connections are refused: the port is bound and
// never listened on, so nothing else can take it while the holder lives.
class ClosedPort {
 public:
  ClosedPort() : socket_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (!socket_ || ::bind(socket_.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(addr.sin_port);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  qm::Fd socket_;
  unsigned port_ = 0;
};
