/*
 * Wraps libdbus for calls to the Secret Service. A Call builds the request, each append writing
 * the next argument; Bus::call() takes the message out of it, sends it, blocks for the answer and
 * turns a D-Bus error into an Error. A Reader then walks the reply, checking each argument's type
 * before reading it. Failure while building is remembered in the Call and surfaces when it is
 * sent, which is what lets the appends be chained without checks in between.
 */
#include "keys/secret_bus.h"

#include "keys/key_stores.h"

namespace qm::keys::secret_service {
namespace {

constexpr const char* kService = "org.freedesktop.secrets";
constexpr const char* kLockedName = "org.freedesktop.Secret.Error.IsLocked";

// The common opening of the errors made here; a locked keyring is the exception and gets
// lockedError() instead.
Error unavailable(std::string_view why) { return Error("Secret Service unavailable: " + std::string(why)); }

Error malformed() { return unavailable("an answer of the wrong shape"); }

// Whether every container opened by body closed again.
template <typename Body>
bool container(DBusMessageIter* parent, int type, const char* signature, Body body) {
  DBusMessageIter inner{};
  if (!dbus_message_iter_open_container(parent, type, signature, &inner)) return false;
  if (!body(&inner)) {
    // An opened container has to be either closed or abandoned. After this the message is
    // incomplete, and the false returned travels up to the Call's ok_, which keeps it from being
    // sent.
    dbus_message_iter_abandon_container(parent, &inner);
    return false;
  }
  return dbus_message_iter_close_container(parent, &inner);
}

// The type may be a string or an object path, which libdbus takes alike: it wants the address of
// the char pointer, not the pointer itself. The text is copied into the message.
bool appendString(DBusMessageIter* it, int type, const std::string& text) {
  const char* value = text.c_str();
  return dbus_message_iter_append_basic(it, type, static_cast<const void*>(&value));
}

bool appendBytes(DBusMessageIter* it, std::string_view bytes) {
  return container(it, DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE_AS_STRING, [&](DBusMessageIter* array) {
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    // As with strings, the address of the data pointer is passed; the count is in bytes because
    // each element is one.
    return dbus_message_iter_append_fixed_array(array, DBUS_TYPE_BYTE, static_cast<const void*>(&data),
                                                static_cast<int>(bytes.size()));
  });
}

// Writes an a{ss} dictionary. Each pair needs its own dict entry container, for which libdbus
// takes no signature; the first pair that fails gives up the whole array.
bool appendAttributes(DBusMessageIter* it, const Attributes& pairs) {
  return container(it, DBUS_TYPE_ARRAY, "{ss}", [&](DBusMessageIter* array) {
    for (const auto& pair : pairs) {
      const bool added = container(array, DBUS_TYPE_DICT_ENTRY, nullptr, [&pair](DBusMessageIter* entry) {
        return appendString(entry, DBUS_TYPE_STRING, pair.first) && appendString(entry, DBUS_TYPE_STRING, pair.second);
      });
      if (!added) return false;
    }
    return true;
  });
}

// The iterator must stand on a byte array, which callers check with isByteArray(). The data
// pointer leads into the message, so the bytes are copied to outlive the reply.
std::string bytesAt(DBusMessageIter* array) {
  DBusMessageIter bytes;
  dbus_message_iter_recurse(array, &bytes);
  const unsigned char* data = nullptr;
  int size = 0;
  dbus_message_iter_get_fixed_array(&bytes, static_cast<void*>(&data), &size);
  return {reinterpret_cast<const char*>(data), static_cast<std::size_t>(size)};
}

bool isByteArray(DBusMessageIter* it) {
  return dbus_message_iter_get_arg_type(it) == DBUS_TYPE_ARRAY &&
         dbus_message_iter_get_element_type(it) == DBUS_TYPE_BYTE;
}

}  // namespace

Call::Call(const std::string& path, const char* interface, const char* method)
    : message_(dbus_message_new_method_call(kService, path.c_str(), interface, method)) {
  if (message_) dbus_message_iter_init_append(message_.get(), &args_);
  // Without a message args_ was never set up; ok_ being false makes every append skip libdbus.
  ok_ = message_ != nullptr;
}

// All appends follow this pattern: once one has failed, the rest do nothing, so a gap in the
// arguments can never be followed by later ones.
Call& Call::string(const std::string& text) {
  ok_ = ok_ && appendString(&args_, DBUS_TYPE_STRING, text);
  return *this;
}

Call& Call::objectPath(const std::string& path) {
  ok_ = ok_ && appendString(&args_, DBUS_TYPE_OBJECT_PATH, path);
  return *this;
}

Call& Call::boolean(bool value) {
  // libdbus reads a dbus_bool_t, which is wider than a C++ bool, so the value is converted before
  // its address is passed.
  const dbus_bool_t flag = value ? TRUE : FALSE;
  ok_ = ok_ && dbus_message_iter_append_basic(&args_, DBUS_TYPE_BOOLEAN, &flag);
  return *this;
}

Call& Call::variantString(const std::string& text) {
  ok_ = ok_ && container(&args_, DBUS_TYPE_VARIANT, DBUS_TYPE_STRING_AS_STRING,
                         [&](DBusMessageIter* v) { return appendString(v, DBUS_TYPE_STRING, text); });
  return *this;
}

Call& Call::variantBytes(std::string_view bytes) {
  // "ay" is the signature of what the variant holds, an array of bytes; it must match what the
  // body appends.
  ok_ = ok_ && container(&args_, DBUS_TYPE_VARIANT, "ay", [&](DBusMessageIter* v) { return appendBytes(v, bytes); });
  return *this;
}

Call& Call::attributes(const Attributes& pairs) {
  ok_ = ok_ && appendAttributes(&args_, pairs);
  return *this;
}

// Builds an a{sv} dictionary with two entries. The values differ in type, a string for the label
// and a{ss} for the attributes, so each is wrapped in a variant that states its own signature.
Call& Call::itemProperties(const std::string& label, const Attributes& pairs) {
  ok_ = ok_ && container(&args_, DBUS_TYPE_ARRAY, "{sv}", [&](DBusMessageIter* array) {
          return container(array, DBUS_TYPE_DICT_ENTRY, nullptr,
                           [&](DBusMessageIter* entry) {
                             return appendString(entry, DBUS_TYPE_STRING, "org.freedesktop.Secret.Item.Label") &&
                                    container(entry, DBUS_TYPE_VARIANT, DBUS_TYPE_STRING_AS_STRING,
                                              [&](DBusMessageIter* v) {
                                                return appendString(v, DBUS_TYPE_STRING, label);
                                              });
                           }) &&
                 container(array, DBUS_TYPE_DICT_ENTRY, nullptr, [&](DBusMessageIter* entry) {
                   return appendString(entry, DBUS_TYPE_STRING, "org.freedesktop.Secret.Item.Attributes") &&
                          container(entry, DBUS_TYPE_VARIANT, "a{ss}",
                                    [&](DBusMessageIter* v) { return appendAttributes(v, pairs); });
                 });
        });
  return *this;
}

// Writes the (oayays) struct: session path, parameters, value, content type. Reader::secret()
// expects the same order.
Call& Call::secret(const std::string& session, const WireSecret& secret, const std::string& contentType) {
  ok_ = ok_ && container(&args_, DBUS_TYPE_STRUCT, nullptr, [&](DBusMessageIter* s) {
          return appendString(s, DBUS_TYPE_OBJECT_PATH, session) && appendBytes(s, secret.parameters) &&
                 appendBytes(s, secret.value) && appendString(s, DBUS_TYPE_STRING, contentType);
        });
  return *this;
}

// Hands the message over, so a Call can be sent once; a second take() gives null.
Message Call::take() { return ok_ ? std::move(message_) : nullptr; }

// The iterator points into the reply, which must outlive the Reader. A reply without arguments
// leaves more_ false, and the first read then fails as malformed.
Reader::Reader(DBusMessage* reply) { more_ = dbus_message_iter_init(reply, &it_) != 0; }

// The reads share one scheme: check the type, copy the value, step to the next argument. A failed
// read does not step on.
Result<std::string> Reader::objectPath() {
  if (!more_ || dbus_message_iter_get_arg_type(&it_) != DBUS_TYPE_OBJECT_PATH) return std::unexpected(malformed());
  const char* path = nullptr;
  dbus_message_iter_get_basic(&it_, static_cast<void*>(&path));
  more_ = dbus_message_iter_next(&it_) != 0;
  return std::string(path);
}

Result<std::vector<std::string>> Reader::objectPaths() {
  // The element type comes from the array's signature, so it can be checked for an empty array
  // too, which gives an empty list.
  if (!more_ || dbus_message_iter_get_arg_type(&it_) != DBUS_TYPE_ARRAY ||
      dbus_message_iter_get_element_type(&it_) != DBUS_TYPE_OBJECT_PATH) {
    return std::unexpected(malformed());
  }
  std::vector<std::string> paths;
  DBusMessageIter array;
  dbus_message_iter_recurse(&it_, &array);
  // Past the last element the type reads as invalid, which ends the loop.
  for (; dbus_message_iter_get_arg_type(&array) == DBUS_TYPE_OBJECT_PATH; dbus_message_iter_next(&array)) {
    const char* path = nullptr;
    dbus_message_iter_get_basic(&array, static_cast<void*>(&path));
    paths.emplace_back(path);
  }
  more_ = dbus_message_iter_next(&it_) != 0;
  return paths;
}

Result<std::string> Reader::variantBytes() {
  if (!more_ || dbus_message_iter_get_arg_type(&it_) != DBUS_TYPE_VARIANT) return std::unexpected(malformed());
  DBusMessageIter v;
  dbus_message_iter_recurse(&it_, &v);
  if (!isByteArray(&v)) return std::unexpected(malformed());
  std::string bytes = bytesAt(&v);
  more_ = dbus_message_iter_next(&it_) != 0;
  return bytes;
}

Result<bool> Reader::variantBoolean() {
  if (!more_ || dbus_message_iter_get_arg_type(&it_) != DBUS_TYPE_VARIANT) return std::unexpected(malformed());
  DBusMessageIter v;
  dbus_message_iter_recurse(&it_, &v);
  if (dbus_message_iter_get_arg_type(&v) != DBUS_TYPE_BOOLEAN) return std::unexpected(malformed());
  dbus_bool_t flag = FALSE;
  dbus_message_iter_get_basic(&v, &flag);
  more_ = dbus_message_iter_next(&it_) != 0;
  return flag != FALSE;
}

// The session path is checked for type but not compared, and the content type is not looked at.
Result<WireSecret> Reader::secret() {
  if (!more_ || dbus_message_iter_get_arg_type(&it_) != DBUS_TYPE_STRUCT) return std::unexpected(malformed());
  DBusMessageIter field;
  dbus_message_iter_recurse(&it_, &field);
  // (session, parameters, value, content type)
  if (dbus_message_iter_get_arg_type(&field) != DBUS_TYPE_OBJECT_PATH || !dbus_message_iter_next(&field) ||
      !isByteArray(&field)) {
    return std::unexpected(malformed());
  }
  WireSecret secret;
  secret.parameters = bytesAt(&field);
  if (!dbus_message_iter_next(&field) || !isByteArray(&field)) return std::unexpected(malformed());
  secret.value = bytesAt(&field);
  more_ = dbus_message_iter_next(&it_) != 0;
  return secret;
}

void Bus::Close::operator()(DBusConnection* connection) const {
  // A private connection must be closed before its last reference is dropped; libdbus does not do
  // so by itself.
  dbus_connection_close(connection);
  dbus_connection_unref(connection);
}

Result<Bus> Bus::open() {
  DBusError error;
  dbus_error_init(&error);
  // Private, so that closing it in Bus::Close cannot cut off other users of a shared connection in
  // this process.
  DBusConnection* connection = dbus_bus_get_private(DBUS_BUS_SESSION, &error);
  if (connection == nullptr) {
    Error why = unavailable(error.message != nullptr ? error.message : "no session bus");
    dbus_error_free(&error);
    return std::unexpected(why);
  }
  // A bus that goes away is an error of the call that needed it, never the
  // end of the worker.
  dbus_connection_set_exit_on_disconnect(connection, FALSE);
  return Bus(connection);
}

Result<Message> Bus::call(Call& call) {
  Message request = call.take();
  if (!request) return std::unexpected(unavailable("out of memory"));
  DBusError error;
  dbus_error_init(&error);
  Message reply(dbus_connection_send_with_reply_and_block(connection_.get(), request.get(),
                                                          DBUS_TIMEOUT_USE_DEFAULT, &error));
  if (reply) return reply;
  // The name and message belong to the error, so both are used before it is freed. An error reply
  // from the service ends up here as well, not in reply.
  const bool locked = dbus_error_has_name(&error, kLockedName) != 0;
  Error why = locked ? lockedError() : unavailable(error.message != nullptr ? error.message : "no answer");
  dbus_error_free(&error);
  return std::unexpected(why);
}

}  // namespace qm::keys::secret_service
