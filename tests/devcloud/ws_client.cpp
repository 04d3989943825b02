#include "ws_client.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

namespace {

template <class Next>
websocket::stream<Next> makeStream(boost::asio::io_context& io, boost::asio::ssl::context& tls) {
  if constexpr (std::is_same_v<Next, beast::tcp_stream>) {
    (void)tls;
    return websocket::stream<Next>(io);
  } else {
    return websocket::stream<Next>(io, tls);
  }
}

}  // namespace

template <bool kTls>
WsClient<kTls>::WsClient(std::uint16_t port, const std::string& shop, std::size_t readLimit,
                         const std::string& caFile)
    : ws_(makeStream<Next>(io_, tls_)) {
  beast::get_lowest_layer(ws_).connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
  if constexpr (kTls) {
    tls_.load_verify_file(caFile);
    ws_.next_layer().set_verify_mode(boost::asio::ssl::verify_peer);
    ws_.next_layer().set_verify_callback(boost::asio::ssl::host_name_verification("localhost"));
    ws_.next_layer().handshake(boost::asio::ssl::stream_base::client);
  }
  ws_.read_message_max(readLimit);
  ws_.handshake("127.0.0.1:" + std::to_string(port), "/worker/connect?shop=" + shop);
}

template <bool kTls>
void WsClient<kTls>::sendText(const std::string& text) {
  ws_.text(true);
  ws_.write(boost::asio::buffer(text));
}

template <bool kTls>
void WsClient<kTls>::send(const boost::json::object& message) {
  sendText(boost::json::serialize(message));
}

template <bool kTls>
void WsClient<kTls>::ping() {
  ws_.ping({});
}

template <bool kTls>
std::expected<std::string, boost::system::error_code> WsClient<kTls>::read(std::chrono::milliseconds limit) {
  beast::get_lowest_layer(ws_).expires_after(limit);
  beast::flat_buffer buffer;
  boost::system::error_code result;
  ws_.async_read(buffer, [&](boost::system::error_code ec, std::size_t) { result = ec; });
  io_.restart();
  io_.run();
  if (result) return std::unexpected(result);
  return beast::buffers_to_string(buffer.data());
}

template <bool kTls>
boost::json::object WsClient<kTls>::readJson() {
  auto text = read();
  if (!text) {
    ADD_FAILURE() << "read: " << text.error().message();
    return {};
  }
  boost::system::error_code ec;
  auto value = boost::json::parse(*text, ec);
  if (ec || !value.is_object()) {
    ADD_FAILURE() << "not a JSON object: " << *text;
    return {};
  }
  return value.as_object();
}

boost::json::object resumeMessage(std::int64_t workerId, const std::string& token) {
  return {{"connectionToken", token}, {"type", "resume"}, {"workerId", workerId}};
}

template class WsClient<false>;
template class WsClient<true>;
