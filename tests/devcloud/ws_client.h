#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <type_traits>

// A worker's side of /worker/connect for tests: blocking calls, and reads
// that give up after a time limit instead of hanging the test.
template <bool kTls>
class WsClient {
 public:
  // With TLS, only caFile is trusted and the name checked is "localhost".
  WsClient(std::uint16_t port, const std::string& shop, std::size_t readLimit = 64 * 1024 * 1024,
           const std::string& caFile = {});

  void sendText(const std::string& text);
  void send(const boost::json::object& message);
  void ping();
  std::expected<std::string, boost::system::error_code> read(
      std::chrono::milliseconds limit = std::chrono::seconds(5));
  // The next message as a JSON object; an empty object after a failure.
  boost::json::object readJson();

 private:
  using Next = std::conditional_t<kTls, boost::beast::ssl_stream<boost::beast::tcp_stream>, boost::beast::tcp_stream>;

  boost::asio::io_context io_;
  boost::asio::ssl::context tls_{boost::asio::ssl::context::tls_client};
  boost::beast::websocket::stream<Next> ws_;
};

extern template class WsClient<false>;
extern template class WsClient<true>;

// The first message of a connection.
boost::json::object resumeMessage(std::int64_t workerId, const std::string& token);
