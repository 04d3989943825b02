/*
 * Accepts loopback connections and serves each one in its own coroutine on a single io_context, so
 * the thread inside run() touches sessions, outboxes and the Cloud without locks. listen() binds
 * the acceptors and has to come before run(), which starts one accept loop per acceptor. A
 * connection on the main port may first be unwrapped from TLS. Its HTTP requests are then answered
 * by the Cloud, until a WebSocket upgrade for a known target turns the stream into a Session that
 * passes messages to the Hub and writes out what the Hub queues.
 */
#include "devcloud/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include <csignal>
#include <deque>
#include <optional>
#include <vector>

#include "base/log.h"
#include "devcloud/cloud.h"
#include "devcloud/frame.h"

namespace qm::devcloud {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Request = http::request<http::string_body>;
using namespace std::chrono_literals;

// Operations awaited with this return their error code as the first tuple element instead of
// throwing, so callers have to look at it.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// As large as the worker accepts, so that nothing it may send is refused here.
constexpr std::size_t kMaxMessage = 64 * 1024 * 1024;
// A request with a larger body fails in the parser, and serveHttp then ends the connection without
// an answer.
constexpr std::size_t kMaxBody = 16 * 1024 * 1024;

enum class Port { Main, Admin };

std::string remoteAddress(const tcp::socket& socket) {
  boost::system::error_code ec;
  auto endpoint = socket.remote_endpoint(ec);
  return ec ? std::string() : endpoint.address().to_string();
}

// Each step runs only while ec is clear, so the message carries the first failure. Port 0 lets the
// system pick a free port, which the caller reads back from the acceptor.
Result<tcp::acceptor> bindLoopback(asio::io_context& io, const asio::ip::address& address, std::uint16_t port) {
  if (!address.is_loopback()) return fail(fmt::format("refusing to listen on {}", address.to_string()));
  boost::system::error_code ec;
  tcp::acceptor acceptor(io);
  const tcp::endpoint endpoint(address, port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec && address.is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(fmt::format("listen on {} port {}: {}", address.to_string(), port, ec.message()));
  return acceptor;
}

// One worker's WebSocket: a read loop feeding the hub and a write loop
// draining the outbox, so that exactly one write is in flight.
template <class Stream>
class Session final : public Link, public std::enable_shared_from_this<Session<Stream>> {
 public:
  Session(Stream&& stream, Hub& hub)
      : ws_(std::move(stream)), wake_(ws_.get_executor()), silence_(ws_.get_executor()), hub_(hub) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  ~Session() override {
    // Reached without a report when the io_context is destroyed with run() still suspended. An id_
    // of 0 means the hub was never told of this session, so there is nothing to close.
    if (id_ != 0 && !reported_) hub_.closed(id_, "server stopped", std::nullopt);
  }

  void send(std::string text) override { deliver(std::move(text), Delivery{}); }

  // Cancelling wake_ ends the write loop's wait. If the loop is busy writing instead, the cancel
  // has no effect and the loop finds the new entry when it next checks outbox_.
  void deliver(std::string text, Delivery delivery) override {
    outbox_.push_back(Outgoing{std::move(text), delivery});
    wake_.cancel();
  }

  // Closes the TCP socket with no closing handshake, which makes a pending read or write fail. The
  // flag covers a stalled run() that has not begun its wait on silence_; the cancel covers one
  // that has.
  void drop() override {
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
    dropped_ = true;
    silence_.cancel();
  }

  void stall() override {
    if (stalled_) return;
    stalled_ = true;
    // Ends the read under way, which would answer pings, and any write;
    // the socket itself stays open.
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).socket().cancel(ignored);
  }

  asio::awaitable<void> run(Request request, std::string shop, std::string remote, bool tls) {
    // The handshake has 30 seconds, but afterwards a quiet worker is neither pinged nor timed out
    // by this side.
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = 30s;
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
    ws_.read_message_max(kMaxMessage);
    // Beast calls this from inside a read, so pings are noticed only while run() is reading. It is
    // installed before the hub has given out an id, hence the check on id_.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping && id_ != 0) hub_.pinged(id_);
    });
    auto [accepted] = co_await ws_.async_accept(request, kTuple);
    if (accepted) co_return;
    // The hub may queue messages from now on; they stay in outbox_ until the write loop starts.
    id_ = hub_.opened(*this, std::move(shop), tls, std::move(remote));
    asio::co_spawn(ws_.get_executor(), writeLoop(this->shared_from_this()), asio::detached);

    beast::flat_buffer buffer;
    std::optional<int> closeCode;
    std::string reason;
    for (;;) {
      auto [ec, size] = co_await ws_.async_read(buffer, kTuple);
      // Tested before ec because stall() makes the read fail on purpose, and that must not be
      // reported as a lost connection. A message that arrived just as the stall began is discarded
      // too.
      if (stalled_) {
        // Silent until dropped or stopped; the stream is not read again.
        if (!dropped_) {
          silence_.expires_at(asio::steady_timer::time_point::max());
          co_await silence_.async_wait(kTuple);
        }
        reason = "dropped while stalled";
        break;
      }
      if (ec) {
        reason = ec.message();
        // Only a close frame from the peer yields a code; a connection that just breaks is
        // reported without one.
        if (ec == websocket::error::closed) closeCode = static_cast<int>(ws_.reason().code);
        break;
      }
      hub_.received(id_, beast::buffers_to_string(buffer.data()));
      // async_read appends to the buffer, so without this the next message would arrive with this
      // one in front of it.
      buffer.consume(buffer.size());
    }
    // done_ has to be set before the cancel, or the write loop would wake, see nothing to do and
    // wait again for good. Likewise reported_ precedes the call to the hub so that the destructor
    // does not report a second time.
    done_ = true;
    wake_.cancel();
    reported_ = true;
    hub_.closed(id_, std::move(reason), closeCode);
  }

 private:
  // self keeps the session alive while a write is in flight.
  asio::awaitable<void> writeLoop([[maybe_unused]] std::shared_ptr<Session> self) {
    while (!done_) {
      // A stalled session keeps collecting messages but sends none. The wait has no real expiry:
      // it ends when deliver() or the end of run() cancels it, and the loop then checks everything
      // afresh.
      if (outbox_.empty() || stalled_) {
        wake_.expires_at(asio::steady_timer::time_point::max());
        co_await wake_.async_wait(kTuple);
        continue;
      }
      Outgoing next = std::move(outbox_.front());
      outbox_.pop_front();
      if (!co_await write(next.text, next.delivery)) break;
    }
  }

  // False once the connection is gone: a write failed or it was dropped on
  // purpose.
  asio::awaitable<bool> write(const std::string& text, const Delivery& how) {
    using Mode = Delivery::Mode;
    ws_.text(true);
    boost::system::error_code failed;
    // Sends one message as two fragments with a pause between them. For "hello" with at = 2, "he"
    // goes out unfinished and "llo" follows as the final fragment. at must not exceed the text's
    // length, since the second size is a subtraction.
    if (how.mode == Mode::Split) {
      // Control frames (a pong) may come between the fragments, as RFC 6455
      // allows; a frame cut short on the wire could not take them.
      auto [first, n] = co_await ws_.async_write_some(false, asio::buffer(text.data(), how.at), kTuple);
      if (first) co_return false;
      co_await pause(how.hold);
      auto [rest, m] = co_await ws_.async_write_some(true, asio::buffer(text.data() + how.at, text.size() - how.at),
                                                      kTuple);
      co_return !rest;
    }
    if (how.mode == Mode::Cut) {
      // Straight onto the layer below, past the WebSocket framing.
      const std::string frame = textFrame(text);
      // at counts bytes of the finished frame here, not of the text. The next layer is the TLS
      // stream on a secure connection, so the partial frame is still encrypted.
      auto [ec, n] = co_await asio::async_write(ws_.next_layer(), asio::buffer(frame.data(), how.at), kTuple);
      failed = ec;
    } else {
      auto [ec, n] = co_await ws_.async_write(asio::buffer(text), kTuple);
      failed = ec;
    }
    if (failed) co_return false;
    // Every mode other than Split and Whole ends in a drop once the hold is over, and the false
    // result stops the write loop.
    if (how.mode == Mode::Whole) co_return true;
    co_await pause(how.hold);
    drop();
    co_return false;
  }

  // The timer is local, so neither drop() nor stall() shortens the hold. Later messages wait
  // behind it while the read loop carries on.
  asio::awaitable<void> pause(std::chrono::milliseconds hold) {
    asio::steady_timer timer(ws_.get_executor(), hold);
    co_await timer.async_wait(kTuple);
  }

  struct Outgoing {
    std::string text;
    Delivery delivery;
  };

  // Declared before the timers because their initialisers take the executor from it.
  websocket::stream<Stream> ws_;
  asio::steady_timer wake_;
  asio::steady_timer silence_;  // where a stalled session waits
  Hub& hub_;
  std::deque<Outgoing> outbox_;
  std::int64_t id_ = 0;
  bool done_ = false;
  bool reported_ = false;
  bool stalled_ = false;
  bool dropped_ = false;
};

http::response<http::string_body> toResponse(HttpAnswer answer, const Request& request) {
  http::response<http::string_body> response;
  response.version(request.version());
  response.result(answer.status);
  // These statuses carry no body; Beast refuses to frame one.
  const bool bodiless = answer.status < 200 || answer.status == 204 || answer.status == 304;
  if (bodiless) answer.body.clear();
  response.set(http::field::server, "quillmark-devcloud");
  response.set(http::field::content_type, answer.contentType);
  response.keep_alive(request.keep_alive());
  response.body() = std::move(answer.body);
  // Derives Content-Length from the body, so it has to follow the assignment above.
  response.prepare_payload();
  return response;
}

// A plain stream only closes its sending side. TLS exchanges closing messages with the peer, and
// the deadline keeps one that never replies from holding the coroutine.
template <class Stream>
asio::awaitable<void> shutdown(Stream& stream) {
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  } else {
    beast::get_lowest_layer(stream).expires_after(5s);
    co_await stream.async_shutdown(kTuple);
  }
}

}  // namespace

struct Server::Impl {
  explicit Impl(Cloud& owner) : cloud(owner) {}

  Cloud& cloud;
  // Declared before the acceptors so that it is destroyed after them, as they depend on it.
  // Destroying it also frees suspended sessions, which then report to the hub.
  asio::io_context io{1};
  std::optional<ssl::context> tls;
  std::vector<tcp::acceptor> acceptors;  // main ones first, the admin one last

  template <class Stream>
  asio::awaitable<void> serveHttp(Stream& stream, beast::flat_buffer& buffer, std::string remote, Port port,
                                  bool secure) {
    for (;;) {
      // One deadline spans the wait for a request, any answer delay and the writing of the
      // response; it is renewed for each request on a kept-alive connection.
      beast::get_lowest_layer(stream).expires_after(60s);
      http::request_parser<http::string_body> parser;
      parser.body_limit(kMaxBody);
      auto [ec, size] = co_await http::async_read(stream, buffer, parser, kTuple);
      if (ec) co_return;
      Request request = parser.release();
      if (port == Port::Main && websocket::is_upgrade(request)) {
        // An upgrade whose target gives no shop falls through and is answered as ordinary HTTP. On
        // success the 60-second deadline must be lifted, or it would cut the session off, and the
        // moved-from stream must not be used again.
        if (auto shop = Cloud::connectShop(request.target())) {
          beast::get_lowest_layer(stream).expires_never();
          auto session = std::make_shared<Session<Stream>>(std::move(stream), cloud.hub());
          co_await session->run(std::move(request), std::move(*shop), std::move(remote), secure);
          co_return;
        }
      }
      HttpRequest plain{std::string(request.method_string()), std::string(request.target()), request.body(), remote};
      HttpAnswer answer = port == Port::Main ? cloud.serveHttp(plain) : cloud.serveAdmin(plain);
      if (answer.delay.count() > 0) {
        asio::steady_timer timer(io, answer.delay);
        co_await timer.async_wait(kTuple);
      }
      auto response = toResponse(std::move(answer), request);
      auto [written, bytes] = co_await http::async_write(stream, response, kTuple);
      if (written || !request.keep_alive()) break;
    }
    co_await shutdown(stream);
  }

  asio::awaitable<void> serveConnection(tcp::socket socket, Port port) {
    std::string remote = remoteAddress(socket);
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    if (port == Port::Main && tls) {
      stream.expires_after(30s);
      // Detection reads the first bytes into buffer and leaves them there. They go on to the
      // handshake or, for a plain client, to serveHttp as the start of its request.
      auto [ec, isTls] = co_await beast::async_detect_ssl(stream, buffer, kTuple);
      if (ec) co_return;
      if (isTls) {
        beast::ssl_stream<beast::tcp_stream> secure(std::move(stream), *tls);
        auto [handshake, used] = co_await secure.async_handshake(ssl::stream_base::server, buffer.data(), kTuple);
        if (handshake) co_return;
        // Removes the handshake bytes, which the HTTP parser would otherwise take for a request.
        buffer.consume(used);
        co_await serveHttp(secure, buffer, std::move(remote), port, true);
        co_return;
      }
    }
    co_await serveHttp(stream, buffer, std::move(remote), port, false);
  }

  asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor, Port port) {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      // Only a cancelled or closed acceptor ends the loop; other errors concern a single
      // connection attempt.
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      if (ec) continue;
      asio::co_spawn(io, serveConnection(std::move(socket), port), asio::detached);
    }
  }
};

Server::Server(Cloud& cloud) : impl_(std::make_unique<Impl>(cloud)) {}

Server::~Server() = default;

Result<Listening> Server::listen(const ServerOptions& options) {
  Listening out;
  if (!options.tlsCert.empty() || !options.tlsKey.empty()) {
    if (options.tlsCert.empty() || options.tlsKey.empty()) return fail("TLS needs both a certificate and a key");
    impl_->tls.emplace(ssl::context::tls_server);
    impl_->tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                            ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    boost::system::error_code ec;
    impl_->tls->use_certificate_chain_file(options.tlsCert, ec);
    if (ec) return fail(fmt::format("TLS certificate {}: {}", options.tlsCert, ec.message()));
    impl_->tls->use_private_key_file(options.tlsKey, ssl::context::pem, ec);
    if (ec) return fail(fmt::format("TLS key {}: {}", options.tlsKey, ec.message()));
    out.tls = true;
  }
  auto v4 = bindLoopback(impl_->io, asio::ip::address_v4::loopback(), options.port);
  if (!v4) return std::unexpected(v4.error());
  // With port 0 the number is known only now. If the system picked 50123, the IPv6 acceptor is
  // bound to 50123 as well; failing at that is logged and not fatal.
  out.port = v4->local_endpoint().port();
  impl_->acceptors.push_back(std::move(*v4));
  auto v6 = bindLoopback(impl_->io, asio::ip::address_v6::loopback(), out.port);
  if (v6) {
    impl_->acceptors.push_back(std::move(*v6));
    out.ipv6 = true;
  } else {
    log::print("devcloud: no IPv6 listener: {}", v6.error().message);
  }
  auto admin = bindLoopback(impl_->io, asio::ip::address_v4::loopback(), options.adminPort);
  if (!admin) return std::unexpected(admin.error());
  out.adminPort = admin->local_endpoint().port();
  // Must stay the last one added, because run() recognises the admin acceptor by its position.
  impl_->acceptors.push_back(std::move(*admin));
  return out;
}

void Server::run(bool stopOnSignals) {
  asio::signal_set signals(impl_->io);
  if (stopOnSignals) {
    signals.add(SIGINT);
    signals.add(SIGTERM);
    signals.async_wait([this](const boost::system::error_code& ec, int) {
      if (!ec) impl_->io.stop();
    });
  }
  // With IPv6 there are three acceptors: 0 and 1 are main, 2 is admin. Without it, 0 is main and 1
  // is admin. The loops hold references into the vector, so it must not grow from here on.
  for (std::size_t i = 0; i < impl_->acceptors.size(); ++i) {
    const Port port = i + 1 == impl_->acceptors.size() ? Port::Admin : Port::Main;
    asio::co_spawn(impl_->io, impl_->acceptLoop(impl_->acceptors[i], port), asio::detached);
  }
  impl_->io.run();
}

// Returns without waiting for run() to finish. Open sessions stay suspended until the Server is
// destroyed.
void Server::stop() { impl_->io.stop(); }

}  // namespace qm::devcloud
