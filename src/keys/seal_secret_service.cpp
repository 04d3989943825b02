#include <libsecret/secret.h>

#include "keys/key_stores.h"
#include "keys/ossl.h"

namespace qm::keys::secret_service {
namespace {

constexpr const char* kPurposeAttribute = "purpose";
constexpr const char* kPurpose = "sealing";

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

Error unavailable(GError* error) {
  Error result(std::string("Secret Service unavailable: ") + (error ? error->message : "no answer"));
  if (error) g_error_free(error);
  return result;
}

}  // namespace

Result<std::optional<std::string>> lookup() {
  GError* error = nullptr;
  gchar* text = secret_password_lookup_sync(schema(), nullptr, &error, kPurposeAttribute, kPurpose, nullptr);
  if (error) return std::unexpected(unavailable(error));
  if (!text) return std::nullopt;
  std::string copy(text);
  secret_password_free(text);  // wipes before freeing
  return copy;
}

Status store(std::string_view keyText) {
  std::string text(keyText);
  GError* error = nullptr;
  gboolean stored = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, "Quillmark Worker sealing key",
                                               text.c_str(), nullptr, &error, kPurposeAttribute, kPurpose, nullptr);
  wipe(text);
  if (!stored) return std::unexpected(unavailable(error));
  return {};
}

Status clear() {
  GError* error = nullptr;
  secret_password_clear_sync(schema(), nullptr, &error, kPurposeAttribute, kPurpose, nullptr);
  if (error) return std::unexpected(unavailable(error));
  return {};
}

}  // namespace qm::keys::secret_service
