/*
 * Keeps the text of the sealing key as an item in the desktop's Secret Service, reached over
 * D-Bus. lookup() and store() first open a session, which agrees on a transfer key, and then send
 * calls built with Call and read the replies with Reader; clear() moves no secret and needs just
 * the bus. Each of them treats a locked keyring as an error of its own, recognised by isLocked(),
 * so that a caller can tell "wait for the user" from "no key" and from "no service".
 */
#include <system_error>

#include "keys/key_stores.h"
#include "keys/ossl.h"
#include "keys/secret_bus.h"
#include "keys/secret_transfer.h"

namespace qm::keys::secret_service {
namespace {

constexpr const char* kRoot = "/org/freedesktop/secrets";
constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";
constexpr const char* kCollectionInterface = "org.freedesktop.Secret.Collection";
constexpr const char* kItemInterface = "org.freedesktop.Secret.Item";
// D-Bus has no null object path, so the service answers "/" where there is no collection or no
// prompt.
constexpr const char* kNone = "/";
constexpr const char* kContentType = "text/plain";
constexpr const char* kLabel = "Quillmark Worker sealing key";

// What libsecret's schema made of the key's attributes; keys stored by
// earlier versions are found by the same pair.
Attributes keyAttributes() {
  return {{"purpose", "sealing"}, {"xdg:schema", "app.quillmark.Worker.SealingKey"}};
}

// A session with the service; the key's text crosses the bus encrypted.
struct Session {
  // Kept with the path because the service ends a session when the connection that opened it goes
  // away.
  Bus bus;
  std::string path;
  TransferKey key;
};

// Sends our public value and gets back the service's value and the session's path, in that order.
// The transfer key exists only after finish(), so a Session is not handed out before that has
// succeeded.
Result<Session> openSession() {
  auto bus = Bus::open();
  if (!bus) return std::unexpected(bus.error());
  auto key = TransferKey::start();
  if (!key) return std::unexpected(key.error());
  Call open(kRoot, kServiceInterface, "OpenSession");
  open.string(std::string(TransferKey::kAlgorithm)).variantBytes(key->publicValue());
  auto reply = bus->call(open);
  if (!reply) return std::unexpected(reply.error());
  Reader answer(reply->get());
  auto peer = answer.variantBytes();
  if (!peer) return std::unexpected(peer.error());
  auto path = answer.objectPath();
  if (!path) return std::unexpected(path.error());
  if (auto derived = key->finish(*peer); !derived) return std::unexpected(derived.error());
  return Session{std::move(*bus), std::move(*path), std::move(*key)};
}

// Object paths of the items that match keyAttributes(), split as the service reports them.
struct Found {
  std::vector<std::string> unlocked;
  std::vector<std::string> locked;
};

Result<Found> search(Bus& bus) {
  Call find(kRoot, kServiceInterface, "SearchItems");
  find.attributes(keyAttributes());
  auto reply = bus.call(find);
  if (!reply) return std::unexpected(reply.error());
  Reader answer(reply->get());
  auto unlocked = answer.objectPaths();
  if (!unlocked) return std::unexpected(unlocked.error());
  auto locked = answer.objectPaths();
  if (!locked) return std::unexpected(locked.error());
  return Found{std::move(*unlocked), std::move(*locked)};
}

// The collection new items go to; "/" when the service has none.
Result<std::string> defaultCollection(Bus& bus) {
  Call read(kRoot, kServiceInterface, "ReadAlias");
  read.string("default");
  auto reply = bus.call(read);
  if (!reply) return std::unexpected(reply.error());
  return Reader(reply->get()).objectPath();
}

// Asks through the standard D-Bus properties interface, which names the property's own interface
// as its first argument.
Result<bool> isLockedCollection(Bus& bus, const std::string& collection) {
  Call get(collection, DBUS_INTERFACE_PROPERTIES, "Get");
  get.string(kCollectionInterface).string("Locked");
  auto reply = bus.call(get);
  if (!reply) return std::unexpected(reply.error());
  return Reader(reply->get()).variantBoolean();
}

// A prompt is how the service asks the user (unlock, confirm). Sealing has
// no user interface: nothing here ever shows one; a call that needs one is
// taken as locked, and the prompt is let go.
Error refusePrompt(Bus& bus, const std::string& prompt) {
  Call dismiss(prompt, "org.freedesktop.Secret.Prompt", "Dismiss");
  (void)bus.call(dismiss);
  return lockedError();
}

// The session must be the one opened on this same bus: its path tells the service which key to
// encrypt with, and its TransferKey undoes that. The item has to be unlocked.
Result<std::string> secretOf(Session& session, const std::string& item) {
  Call get(item, kItemInterface, "GetSecret");
  get.objectPath(session.path);
  auto reply = session.bus.call(get);
  if (!reply) return std::unexpected(reply.error());
  auto secret = Reader(reply->get()).secret();
  if (!secret) return std::unexpected(secret.error());
  return session.key.decrypt(secret->parameters, secret->value);
}

}  // namespace

// The error code, not the text, is what isLocked() looks at; Bus::call() returns this same error
// when the service itself answers that something is locked.
Error lockedError() {
  return Error("Secret Service: the keyring is locked",
               std::make_error_code(std::errc::resource_unavailable_try_again));
}

bool isLocked(const Error& error) { return error.code == std::errc::resource_unavailable_try_again; }

// An empty optional means the service answered and holds no key, so a new one may be made. Any
// doubt about that has to be an error instead, since a second key would not open blobs sealed
// under the first.
Result<std::optional<std::string>> lookup() {
  auto session = openSession();
  if (!session) return std::unexpected(session.error());
  // Locked items are listed too, but never unlocked: that would ask the user.
  auto found = search(session->bus);
  if (!found) return std::unexpected(found.error());
  // An unlocked match is used even when locked ones exist; of several, the first listed is taken.
  if (!found->unlocked.empty()) {
    auto text = secretOf(*session, found->unlocked.front());
    if (!text) return std::unexpected(text.error());
    return std::optional<std::string>(std::move(*text));
  }
  if (!found->locked.empty()) return std::unexpected(lockedError());
  // A locked keyring need not show what it holds: finding nothing there
  // does not yet mean there is nothing.
  auto collection = defaultCollection(session->bus);
  if (!collection) return std::unexpected(collection.error());
  if (*collection == kNone) return std::nullopt;
  auto locked = isLockedCollection(session->bus, *collection);
  if (!locked) return std::unexpected(locked.error());
  if (*locked) return std::unexpected(lockedError());
  return std::nullopt;
}

// Succeeds only when the item was created without a prompt.
Status store(std::string_view keyText) {
  auto session = openSession();
  if (!session) return std::unexpected(session.error());
  auto collection = defaultCollection(session->bus);
  if (!collection) return std::unexpected(collection.error());
  // Making a keyring asks the user for its password.
  if (*collection == kNone) return fail("Secret Service unavailable: no default keyring");
  auto locked = isLockedCollection(session->bus, *collection);
  if (!locked) return std::unexpected(locked.error());
  if (*locked) return std::unexpected(lockedError());

  auto sealed = session->key.encrypt(keyText);
  if (!sealed) return std::unexpected(sealed.error());
  // The closing true asks the service to replace an item with the same attributes rather than add
  // a second one, so that a later search does not have two keys to choose from.
  Call create(*collection, kCollectionInterface, "CreateItem");
  create.itemProperties(kLabel, keyAttributes())
      .secret(session->path, {std::move(sealed->iv), std::move(sealed->ciphertext)}, kContentType)
      .boolean(true);
  auto reply = session->bus.call(create);
  if (!reply) return std::unexpected(reply.error());
  Reader answer(reply->get());
  auto item = answer.objectPath();
  if (!item) return std::unexpected(item.error());
  auto prompt = answer.objectPath();
  if (!prompt) return std::unexpected(prompt.error());
  // A prompt means the item has not been stored yet, so this cannot count as success.
  if (*prompt != kNone) return std::unexpected(refusePrompt(session->bus, *prompt));
  return {};
}

// Deletes every match, locked ones included, and stops at the first failure. Items deleted by then
// stay deleted; a repeated call searches afresh and goes on with the rest. Finding no item is a
// success.
Status clear() {
  auto bus = Bus::open();
  if (!bus) return std::unexpected(bus.error());
  auto found = search(*bus);
  if (!found) return std::unexpected(found.error());
  std::vector<std::string> items = std::move(found->unlocked);
  items.insert(items.end(), found->locked.begin(), found->locked.end());
  for (const auto& item : items) {
    Call remove(item, kItemInterface, "Delete");
    auto reply = bus->call(remove);
    if (!reply) return std::unexpected(reply.error());
    auto prompt = Reader(reply->get()).objectPath();
    if (!prompt) return std::unexpected(prompt.error());
    if (*prompt != kNone) return std::unexpected(refusePrompt(*bus, *prompt));
  }
  return {};
}

}  // namespace qm::keys::secret_service
