#pragma once

#include <dbus/dbus.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace qm::keys::secret_service {

struct MessageFree {
  void operator()(DBusMessage* message) const { dbus_message_unref(message); }
};
using Message = std::unique_ptr<DBusMessage, MessageFree>;

using Attributes = std::map<std::string, std::string>;

// A secret as the service passes it: the session's parameters (the IV) and
// the value (encrypted under the session's key).
struct WireSecret {
  std::string parameters;
  std::string value;
};

// A method call to the Secret Service, its arguments appended in order.
class Call {
 public:
  Call(const std::string& path, const char* interface, const char* method);

  Call& string(const std::string& text);
  Call& objectPath(const std::string& path);
  Call& boolean(bool value);
  Call& variantString(const std::string& text);
  Call& variantBytes(std::string_view bytes);
  Call& attributes(const Attributes& pairs);
  // The properties of a new item: its label and attributes.
  Call& itemProperties(const std::string& label, const Attributes& pairs);
  Call& secret(const std::string& session, const WireSecret& secret, const std::string& contentType);

  // The message, or nothing when memory ran out on the way.
  Message take();

 private:
  Message message_;
  DBusMessageIter args_{};
  bool ok_ = true;
};

// A reply's arguments, read in order; a wrong type is an error, never a crash.
class Reader {
 public:
  explicit Reader(DBusMessage* reply);

  Result<std::string> objectPath();
  Result<std::vector<std::string>> objectPaths();
  Result<std::string> variantBytes();
  Result<bool> variantBoolean();
  Result<WireSecret> secret();

 private:
  DBusMessageIter it_{};
  bool more_ = false;
};

// A private connection to the session bus, closed when this ends.
class Bus {
 public:
  static Result<Bus> open();

  // Sends the call and waits for its reply (the bus's default 25 s at most).
  // The service's "is locked" answer gives lockedError(); any other failure
  // is the service not answering.
  Result<Message> call(Call& call);

  Bus(Bus&&) = default;
  Bus& operator=(Bus&&) = default;
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;
  ~Bus() = default;

 private:
  struct Close {
    void operator()(DBusConnection* connection) const;
  };
  explicit Bus(DBusConnection* connection) : connection_(connection) {}

  std::unique_ptr<DBusConnection, Close> connection_;
};

}  // namespace qm::keys::secret_service
