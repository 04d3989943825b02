#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdlib>
#include <string>

// A loopback address where connections are refused: the port is bound and
// never listened on, so nothing else can take it while the holder lives.
class ClosedPort {
 public:
  ClosedPort() : socket_(io_) {
    boost::system::error_code ec;
    socket_.open(boost::asio::ip::tcp::v4(), ec);
    if (!ec) socket_.bind({boost::asio::ip::address_v4::loopback(), 0}, ec);
    if (ec) std::abort();
    port_ = socket_.local_endpoint().port();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  unsigned port_ = 0;
};
