/*
 * Tests the two layers under the Secret Service client without a bus: the encrypted transfer of
 * secrets and the reading of D-Bus replies. For the transfer, two TransferKey objects play both
 * ends; each must finish with the other's public value before it encrypts or decrypts. For the
 * replies, small append helpers build messages in memory, and a Reader then takes the arguments
 * out in order, giving a value or an error.
 */
#include <dbus/dbus.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "keys/secret_bus.h"
#include "keys/secret_transfer.h"

namespace qm::keys::secret_service {
namespace {

// Both ends of a transfer session: what one side encrypts, the other opens.
TEST(SecretTransfer, BothSidesDeriveOneKeyAndOpenEachOthersSecrets) {
  auto ours = TransferKey::start();
  auto theirs = TransferKey::start();
  ASSERT_TRUE(ours && theirs);
  // An upper bound and not an exact size, so a public value shorter than 128 bytes is accepted.
  EXPECT_LE(ours->publicValue().size(), 128u);
  ASSERT_TRUE(ours->finish(theirs->publicValue()));
  ASSERT_TRUE(theirs->finish(ours->publicValue()));
  // The 16-byte plaintext fills one cipher block exactly, and the last one is given its length so
  // that the zero byte inside it is kept.
  for (const std::string& plain : {std::string(), std::string("k"), std::string(16, 'x'), std::string("a\0b", 3)}) {
    auto sealed = ours->encrypt(plain);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->iv.size(), 16u);
    EXPECT_EQ(sealed->ciphertext.size() % 16, 0u);
    auto opened = theirs->decrypt(sealed->iv, sealed->ciphertext);
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(*opened, plain);
  }
  auto twice = ours->encrypt("same");
  auto again = ours->encrypt("same");
  // Equal IVs under one key would show that two secrets begin alike.
  EXPECT_NE(twice->iv, again->iv) << "each secret gets a fresh IV";
}

TEST(SecretTransfer, RefusesBadPeerValuesAndDamagedSecrets) {
  auto ours = TransferKey::start();
  ASSERT_TRUE(ours);
  // 0, 1 and values at or past the prime give away or break the shared key.
  const std::string prime(128, '\xff');
  // 128 bytes of 0xff are the largest number that fits, so no 128-byte prime exceeds it; the last
  // value is one byte too long.
  for (const std::string& bad : {std::string(), std::string("\x01"), prime, std::string(129, '\x01')}) {
    // A new key for each value keeps the refusals independent of one another and leaves ours
    // unfinished for the exchange below.
    auto copy = TransferKey::start();
    EXPECT_FALSE(copy->finish(bad)) << "peer value of " << bad.size() << " bytes";
  }
  auto theirs = TransferKey::start();
  ASSERT_TRUE(ours->finish(theirs->publicValue()));
  auto sealed = ours->encrypt("sealing key");
  ASSERT_TRUE(sealed);
  // One byte less leaves an IV of 15 bytes, and below it a ciphertext that is no longer a multiple
  // of 16. Both ends of the damage are tried with the key that did the sealing, so the key cannot
  // be the reason for the refusal.
  EXPECT_FALSE(ours->decrypt(sealed->iv.substr(1), sealed->ciphertext));
  EXPECT_FALSE(ours->decrypt(sealed->iv, sealed->ciphertext.substr(1)));
  EXPECT_FALSE(ours->decrypt(sealed->iv, ""));
}

// A reply as the service would send it, its arguments appended by fill.
Message reply(const std::function<void(DBusMessageIter*)>& fill) {
  Message message(dbus_message_new(DBUS_MESSAGE_TYPE_METHOD_RETURN));
  DBusMessageIter it;
  dbus_message_iter_init_append(message.get(), &it);
  // The iterator points into the message, so fill must be done with it when it returns.
  fill(&it);
  return message;
}

// libdbus takes the address of the value, which for a string type is the address of the pointer.
// The type decides whether the text goes in as a string or an object path.
void appendString(DBusMessageIter* it, int type, const char* text) { dbus_message_iter_append_basic(it, type, &text); }

void appendBytes(DBusMessageIter* it, const std::string& bytes) {
  DBusMessageIter array;
  dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, "y", &array);
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  // Fixed arrays also go in by the address of the data pointer, with the length counted in
  // elements, here bytes.
  dbus_message_iter_append_fixed_array(&array, DBUS_TYPE_BYTE, &data, static_cast<int>(bytes.size()));
  dbus_message_iter_close_container(it, &array);
}

// The signature must match what fill appends: "ay" for bytes, "b" for a boolean. The container has
// to be closed before anything more is added to the outer iterator.
void appendVariant(DBusMessageIter* it, const char* signature, const std::function<void(DBusMessageIter*)>& fill) {
  DBusMessageIter v;
  dbus_message_iter_open_container(it, DBUS_TYPE_VARIANT, signature, &v);
  fill(&v);
  dbus_message_iter_close_container(it, &v);
}

void appendSecret(DBusMessageIter* it, bool withValue) {
  DBusMessageIter s;
  // A struct takes no signature here, since libdbus derives it from the fields appended.
  dbus_message_iter_open_container(it, DBUS_TYPE_STRUCT, nullptr, &s);
  appendString(&s, DBUS_TYPE_OBJECT_PATH, "/session/1");
  appendBytes(&s, std::string("iv\0iv", 5));
  // Without these two fields the struct is still a valid D-Bus value but has the signature (oay)
  // instead of (oayays), so the refusal has to come from the Reader.
  if (withValue) {
    appendBytes(&s, std::string("va\0lue", 6));
    appendString(&s, DBUS_TYPE_STRING, "text/plain");
  }
  dbus_message_iter_close_container(it, &s);
}

// Whatever the service answers, reading it gives a value or an error; a
// reply of the wrong shape is never read past its end or as another type.
TEST(SecretBusReader, ReadsEachShapeAndRefusesEveryOther) {
  // Both tables use the same readers. Reducing each result to whether it holds a value lets reads
  // of different types fit one function type.
  struct Case {
    const char* name;
    std::function<void(DBusMessageIter*)> fill;
    std::function<bool(Reader&)> read;  // whether the read succeeded
  };
  const auto path = [](Reader& r) { return r.objectPath().has_value(); };
  const auto paths = [](Reader& r) { return r.objectPaths().has_value(); };
  const auto bytes = [](Reader& r) { return r.variantBytes().has_value(); };
  const auto flag = [](Reader& r) { return r.variantBoolean().has_value(); };
  const auto secret = [](Reader& r) { return r.secret().has_value(); };
  const Case good[] = {
      {"path", [](DBusMessageIter* it) { appendString(it, DBUS_TYPE_OBJECT_PATH, "/a"); }, path},
      {"paths",
       [](DBusMessageIter* it) {
         DBusMessageIter a;
         dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, "o", &a);
         appendString(&a, DBUS_TYPE_OBJECT_PATH, "/a");
         dbus_message_iter_close_container(it, &a);
       },
       paths},
      {"variant bytes", [](DBusMessageIter* it) { appendVariant(it, "ay", [](auto* v) { appendBytes(v, "k"); }); },
       bytes},
      {"variant boolean",
       [](DBusMessageIter* it) {
         appendVariant(it, "b", [](auto* v) {
           // D-Bus booleans are 32 bits wide in memory; passing the address of a one-byte C++ bool
           // would make libdbus read past it.
           const dbus_bool_t t = TRUE;
           dbus_message_iter_append_basic(v, DBUS_TYPE_BOOLEAN, &t);
         });
       },
       flag},
      {"secret", [](DBusMessageIter* it) { appendSecret(it, true); }, secret},
  };
  for (const auto& c : good) {
    // The Reader gets a bare pointer, so the message is declared first and outlives it.
    Message m = reply(c.fill);
    Reader r(m.get());
    EXPECT_TRUE(c.read(r)) << c.name;
  }
  const Case bad[] = {
      {"nothing for a path", [](DBusMessageIter*) {}, path},
      {"a string for a path", [](DBusMessageIter* it) { appendString(it, DBUS_TYPE_STRING, "/a"); }, path},
      {"strings for paths",
       [](DBusMessageIter* it) {
         DBusMessageIter a;
         dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, "s", &a);
         // The container is an array in both cases; only the element type differs, so checking for
         // an array alone would let this through.
         appendString(&a, DBUS_TYPE_STRING, "/a");
         dbus_message_iter_close_container(it, &a);
       },
       paths},
      {"bytes outside a variant", [](DBusMessageIter* it) { appendBytes(it, "k"); }, bytes},
      {"a string in the variant",
       [](DBusMessageIter* it) { appendVariant(it, "s", [](auto* v) { appendString(v, DBUS_TYPE_STRING, "k"); }); },
       bytes},
      {"a string for a boolean",
       [](DBusMessageIter* it) { appendVariant(it, "s", [](auto* v) { appendString(v, DBUS_TYPE_STRING, "t"); }); },
       flag},
      {"a secret without its value", [](DBusMessageIter* it) { appendSecret(it, false); }, secret},
      {"a path for a secret", [](DBusMessageIter* it) { appendString(it, DBUS_TYPE_OBJECT_PATH, "/a"); }, secret},
  };
  for (const auto& c : bad) {
    Message m = reply(c.fill);
    Reader r(m.get());
    EXPECT_FALSE(c.read(r)) << c.name;
  }
}

TEST(SecretBusReader, KeepsEveryByteOfASecretAndReadsArgumentsInOrder) {
  Message m = reply([](DBusMessageIter* it) {
    appendSecret(it, true);
    appendString(it, DBUS_TYPE_OBJECT_PATH, "/after");
  });
  Reader r(m.get());
  auto secret = r.secret();
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->parameters, std::string("iv\0iv", 5));
  EXPECT_EQ(secret->value, std::string("va\0lue", 6));
  // Reading the secret must move past the whole struct, its content type included, or this would
  // not find the path that follows.
  EXPECT_EQ(r.objectPath().value_or(""), "/after");
  // Both arguments are used up, so a third read must give an error and not repeat the last one.
  auto past = r.objectPath();
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().text(), "Secret Service unavailable: an answer of the wrong shape");
}

}  // namespace
}  // namespace qm::keys::secret_service
