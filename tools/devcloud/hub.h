#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "devcloud/crypto.h"
#include "devcloud/registry.h"

// The WebSocket side of the cloud: every worker connection, the handshake,
// the messages workers send, jobs going out and their acknowledgements, and
// the switches that make the cloud misbehave on purpose.
namespace qm::devcloud {

// How one message leaves: whole, or broken on purpose for the reliability
// tests of workers.
struct Delivery {
  enum class Mode {
    Whole,
    Split,      // two fragments: the first `at` bytes of the text, the pause, the rest
    Cut,        // only the first `at` bytes of the frame on the wire, the pause, then a drop
    DropAfter,  // the whole frame, the pause, then a drop (racing the worker's answer)
  };
  Mode mode = Mode::Whole;
  std::size_t at = 0;
  std::chrono::milliseconds hold{0};
};

// The server's handle on one open WebSocket connection.
class Link {
 public:
  virtual ~Link() = default;
  // Queues one text message; messages leave whole and in order.
  virtual void send(std::string text) = 0;
  // Queues one text message that leaves as delivery says, after the ones
  // queued before it.
  virtual void deliver(std::string text, Delivery delivery) = 0;
  // Closes the TCP connection at once, without a close frame.
  virtual void drop() = 0;
  // Stops reading and writing for good, the socket left open: pings go
  // unanswered and messages stay queued, as behind a peer gone silent.
  virtual void stall() = 0;
};

// Misbehaviour, per shop or for all shops ("" key). A shop's own value wins.
struct Switches {
  std::optional<bool> silent;                 // accept the handshake message, never answer it
  std::optional<bool> rejectNextResume;       // one-shot: answer the next resume with "error"
  std::optional<std::string> shopKey;         // "p256", "p384", "rsa" or "missing" in first replies
  std::optional<std::string> nextHandshakeReply;  // one-shot: raw text sent as the first reply
  std::optional<std::string> rawShopName;  // written between the quotes of "shopName" as it stands
};

// Which open connections an admin action reaches; all fields empty: all.
struct Selector {
  std::optional<std::int64_t> connectionId;
  std::optional<std::int64_t> workerId;
  std::optional<std::string> shop;
};

struct JobOrder {
  std::int64_t workerId = 0;
  std::string document;
  std::string jobId;  // empty: one is made up
  std::string printerName;
  std::string savePath;
  std::string saveName;
  Tamper tamper = Tamper::None;
  Delivery delivery;  // `at` beyond the message is cut back to its last byte
};

struct MessageFilter {
  std::optional<std::int64_t> workerId;
  std::optional<std::int64_t> connectionId;
  std::optional<std::string> shop;
  std::optional<std::string> type;
  std::int64_t since = 0;  // only messages with a larger sequence number
};

class Hub {
 public:
  explicit Hub(Registry& registry) : registry_(registry) {}

  // Connection events, from the server.
  std::int64_t opened(Link& link, std::string shop, bool tls, std::string remote);
  void received(std::int64_t connection, std::string text);
  void pinged(std::int64_t connection);
  void closed(std::int64_t connection, std::string reason, std::optional<int> closeCode);

  // Admin operations.
  boost::json::array connectionsJson() const;
  boost::json::array messagesJson(const MessageFilter& filter) const;
  // Connections reached; an error when none is open that matches.
  Result<std::vector<std::int64_t>> push(const Selector& selector, const std::string& text);
  Result<std::vector<std::int64_t>> drop(const Selector& selector);
  Result<std::vector<std::int64_t>> stall(const Selector& selector);
  Result<boost::json::object> sendJob(const JobOrder& order);
  boost::json::array jobsJson(std::optional<std::int64_t> workerId) const;
  std::optional<boost::json::object> jobJson(const std::string& jobId) const;
  Switches& switches(const std::string& shop) { return switches_[shop]; }
  boost::json::object switchesJson() const;
  bool connected(std::int64_t workerId) const;

 private:
  enum class State { AwaitingHandshake, Silent, Rejected, Open, Scrubbed };

  struct Connection {
    std::int64_t id = 0;
    Link* link = nullptr;  // null once closed
    std::string shop;
    bool tls = false;
    std::string remote;
    State state = State::AwaitingHandshake;
    std::int64_t workerId = 0;
    KeyKind signingKey = KeyKind::P256;
    std::string openedAt;
    std::string closedAt;
    std::string closeReason;
    std::optional<int> closeCode;
    std::int64_t pings = 0;
    std::int64_t messages = 0;
    bool stalled = false;
  };

  struct Message {
    std::int64_t seq = 0;
    std::string at;
    std::int64_t connection = 0;
    std::string shop;
    std::int64_t workerId = 0;
    std::string type;
    std::string text;
  };

  struct Job {
    std::string jobId;
    std::int64_t workerId = 0;
    std::int64_t connection = 0;
    std::string sentAt;
    std::size_t documentBytes = 0;
    boost::json::array acks;
  };

  void handshake(Connection& connection, const boost::json::object& message, std::string_view type);
  void resume(Connection& connection, const boost::json::object& message);
  void hello(Connection& connection, const boost::json::object& message);
  void afterHandshake(Connection& connection, const boost::json::object& message, std::string_view type,
                      const std::string& at);
  void reject(Connection& connection, std::string_view reason);
  void sendTo(Connection& connection, const boost::json::value& message);
  void sendFirstReply(Connection& connection, boost::json::object reply);
  Result<std::string> shopKeyText(Connection& connection, Shop& shop);
  bool takeOneShot(const std::string& shop, std::optional<bool> Switches::*flag);
  std::vector<Connection*> select(const Selector& selector);
  Connection* find(std::int64_t id);

  Registry& registry_;
  std::map<std::int64_t, Connection> connections_;
  std::vector<Message> messages_;
  std::map<std::string, Job> jobs_;
  std::vector<std::string> jobOrder_;
  std::map<std::string, Switches> switches_;
  std::int64_t nextConnection_ = 1;
  std::int64_t nextJob_ = 1;
};

}  // namespace qm::devcloud
