#include <libsecret/secret.h>

#include <memory>

#include "keys/key_stores.h"
#include "keys/ossl.h"

namespace qm::keys::secret_service {
namespace {

constexpr const char* kPurposeAttribute = "purpose";
constexpr const char* kPurpose = "sealing";
constexpr const char* kRefusedPrompt = "the keyring wants to ask the user";

const SecretSchema* schema() {
  static const SecretSchema instance = [] {
    SecretSchema s{};
    s.name = "app.quillmark.Worker.SealingKey";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {kPurposeAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &instance;
}

// libsecret runs a keyring's prompt (unlock it, make a keyring) wherever a
// call needs one. Sealing has no user interface: this service refuses every
// prompt, so that no call below can put a dialog on the desktop.
GVariant* refusePromptSync(SecretService*, SecretPrompt*, GCancellable*, const GVariantType*, GError** error) {
  g_set_error_literal(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED, kRefusedPrompt);
  return nullptr;
}

int promptTag;

void refusePromptAsync(SecretService* self, SecretPrompt*, const GVariantType*, GCancellable*,
                       GAsyncReadyCallback callback, gpointer data) {
  g_task_report_new_error(self, callback, data, &promptTag, SECRET_ERROR, SECRET_ERROR_IS_LOCKED, "%s",
                          kRefusedPrompt);
}

GVariant* refusePromptFinish(SecretService*, GAsyncResult* result, GError** error) {
  return static_cast<GVariant*>(g_task_propagate_pointer(G_TASK(result), error));
}

void initQuietClass(gpointer klass, gpointer) {
  auto* service = static_cast<SecretServiceClass*>(klass);
  service->prompt_sync = refusePromptSync;
  service->prompt_async = refusePromptAsync;
  service->prompt_finish = refusePromptFinish;
}

GType quietServiceType() {
  static const GType type = g_type_register_static_simple(SECRET_TYPE_SERVICE, "QmQuietSecretService",
                                                          sizeof(SecretServiceClass), initQuietClass,
                                                          sizeof(SecretService), nullptr, G_TYPE_FLAG_NONE);
  return type;
}

struct Unref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using Ref = std::unique_ptr<T, Unref>;

struct TableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using Attributes = std::unique_ptr<GHashTable, TableUnref>;

Attributes attributes() {
  return Attributes(secret_attributes_build(schema(), kPurposeAttribute, kPurpose, nullptr));
}

// A locked keyring, or a prompt refused above, is the user's to unlock;
// anything else means the service did not answer.
Error failure(GError* error) {
  const bool locked = error != nullptr && g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED);
  Error result = locked ? lockedError()
                        : Error(std::string("Secret Service unavailable: ") + (error ? error->message : "no answer"));
  if (error) g_error_free(error);
  return result;
}

Result<Ref<SecretService>> open() {
  GError* error = nullptr;
  Ref<SecretService> service(
      secret_service_open_sync(quietServiceType(), nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, &error));
  if (!service) return std::unexpected(failure(error));
  return service;
}

// The collection new items go to; nothing when the service has none.
Result<Ref<SecretCollection>> defaultCollection(SecretService* service) {
  GError* error = nullptr;
  Ref<SecretCollection> collection(
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error));
  if (error) return std::unexpected(failure(error));
  return collection;
}

Result<std::string> secretOf(SecretItem* item) {
  GError* error = nullptr;
  if (!secret_item_load_secret_sync(item, nullptr, &error)) return std::unexpected(failure(error));
  SecretValue* value = secret_item_get_secret(item);
  if (!value) return fail("Secret Service unavailable: the sealing key has no value");
  gsize size = 0;
  const gchar* bytes = secret_value_get(value, &size);
  std::string text(bytes, size);
  secret_value_unref(value);  // wipes before freeing
  return text;
}

}  // namespace

Error lockedError() {
  return Error("Secret Service: the keyring is locked", std::make_error_code(std::errc::resource_unavailable_try_again));
}

bool isLocked(const Error& error) { return error.code == std::errc::resource_unavailable_try_again; }

Result<std::optional<std::string>> lookup() {
  auto service = open();
  if (!service) return std::unexpected(service.error());
  // Locked items are listed too, but never unlocked: that would ask the user.
  GError* error = nullptr;
  GList* items =
      secret_service_search_sync(service->get(), schema(), attributes().get(), SECRET_SEARCH_ALL, nullptr, &error);
  if (error) return std::unexpected(failure(error));
  Ref<SecretItem> unlocked;
  bool sawLocked = false;
  for (GList* at = items; at != nullptr; at = at->next) {
    auto* item = static_cast<SecretItem*>(at->data);
    if (secret_item_get_locked(item)) {
      sawLocked = true;
    } else if (!unlocked) {
      unlocked.reset(static_cast<SecretItem*>(g_object_ref(item)));
    }
  }
  g_list_free_full(items, g_object_unref);
  if (unlocked) {
    auto text = secretOf(unlocked.get());
    if (!text) return std::unexpected(text.error());
    return std::optional<std::string>(std::move(*text));
  }
  if (sawLocked) return std::unexpected(lockedError());
  // A locked keyring need not show what it holds: finding nothing there
  // does not yet mean there is nothing.
  auto collection = defaultCollection(service->get());
  if (!collection) return std::unexpected(collection.error());
  if (*collection && secret_collection_get_locked(collection->get())) return std::unexpected(lockedError());
  return std::nullopt;
}

Status store(std::string_view keyText) {
  auto service = open();
  if (!service) return std::unexpected(service.error());
  auto collection = defaultCollection(service->get());
  if (!collection) return std::unexpected(collection.error());
  // Making a keyring asks the user for its password.
  if (!*collection) return fail("Secret Service unavailable: no default keyring");
  if (secret_collection_get_locked(collection->get())) return std::unexpected(lockedError());

  std::string text(keyText);
  SecretValue* value = secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain");
  wipe(text);
  GError* error = nullptr;
  Ref<SecretItem> item(secret_item_create_sync(collection->get(), schema(), attributes().get(),
                                               "Quillmark Worker sealing key", value, SECRET_ITEM_CREATE_REPLACE,
                                               nullptr, &error));
  secret_value_unref(value);
  if (!item) return std::unexpected(failure(error));
  return {};
}

Status clear() {
  auto service = open();
  if (!service) return std::unexpected(service.error());
  GError* error = nullptr;
  secret_service_clear_sync(service->get(), schema(), attributes().get(), nullptr, &error);
  if (error) return std::unexpected(failure(error));
  return {};
}

}  // namespace qm::keys::secret_service
