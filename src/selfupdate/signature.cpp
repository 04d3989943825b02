#include <openssl/evp.h>

#include <memory>

#include "base/base64.h"
#include "selfupdate/selfupdate.h"

namespace qm::selfupdate {
namespace {

constexpr std::size_t kPublicKeySize = 32;
constexpr std::size_t kSignatureSize = 64;

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Pure Ed25519: no digest of the message first, no context string.
bool ed25519Verifies(const std::string& publicKey, std::string_view message, const std::string& signature) {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(publicKey.data()), publicKey.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!key || !ctx) return false;
  if (EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key.get(), nullptr) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace

Status verifyReleaseSignature(std::string_view message, std::string_view signature, std::string_view publicKey) {
  if (signature.empty()) return fail("release manifest has no signature -- refusing update");
  auto key = base64::decode(publicKey);
  if (!key || key->size() != kPublicKeySize) return fail("bad embedded signing public key");
  auto sig = base64::decode(signature);
  if (!sig || sig->size() != kSignatureSize) return fail("release signature is malformed");
  if (!ed25519Verifies(*key, message, *sig)) {
    return fail("release signature does not verify -- refusing update (possible tampered release)");
  }
  return {};
}

}  // namespace qm::selfupdate
