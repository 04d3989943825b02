/*
 * Seals a string with AES-256-GCM into a blob that carries what unseal() needs apart from the key.
 * seal() takes the key keyForSealing() settles on and records its store in the first byte;
 * unseal() reads that byte back to ask keyForUnsealing() for the same store's key. The two
 * exported functions wrap these and put the name of the matching Windows call in front of an
 * error.
 */
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <climits>
#include <cstddef>

#include "keys/keys.h"
#include "keys/master_key.h"
#include "keys/ossl.h"

namespace qm::keys {
namespace {

// Blob: version (the key's source), nonce, ciphertext, tag.
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kHeaderSize = 1 + kNonceSize;
// 1 + 12 + 16 = 29 bytes: 5 bytes of text make a blob of 34, with the text at offset 13 and the
// tag at 18.
constexpr std::size_t kOverhead = kHeaderSize + kTagSize;
// OpenSSL takes lengths as int, so a blob's whole size is kept within one.
constexpr std::size_t kMaxPlainSize = INT_MAX - kOverhead;


Result<std::string> seal(std::string_view plain) {
  if (plain.size() > kMaxPlainSize) return fail("data too large to seal");
  auto key = keyForSealing();
  if (!key) return std::unexpected(key.error());

  std::string blob(kOverhead + plain.size(), '\0');
  unsigned char* out = bytesOf(blob);
  out[0] = static_cast<unsigned char>(key->source);
  // Must be in place before the init below reads it. GCM cannot bear the same nonce twice under
  // one key, so each blob draws its own.
  if (RAND_bytes(out + 1, static_cast<int>(kNonceSize)) != 1) return std::unexpected(opensslError("random nonce"));

  // The version byte is authenticated too, so a blob cannot be pointed at
  // the other key store.
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The null output makes the first update take its byte as associated data. The tag can be read
  // only after the final step.
  if (!ctx || EVP_EncryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), key->key.data(), out + 1, nullptr) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, out, 1) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out + kHeaderSize, &len, bytesOf(plain), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out + kHeaderSize + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          out + kHeaderSize + plain.size()) != 1) {
    return std::unexpected(opensslError("AES-GCM encryption"));
  }
  return blob;
}

Result<std::string> unseal(std::string_view blob) {
  // Comes before the subtraction, which would wrap on a shorter blob; exactly 29 bytes is valid
  // and holds an empty string.
  if (blob.size() < kOverhead) return fail("sealed data is too short");
  if (blob.size() - kOverhead > kMaxPlainSize) return fail("sealed data is too large");
  const unsigned char* in = bytesOf(blob);
  if (in[0] != static_cast<unsigned char>(KeySource::kSecretService) &&
      in[0] != static_cast<unsigned char>(KeySource::kKeyFile)) {
    return fail(fmt::format("unknown sealed data version {}", in[0]));
  }
  auto key = keyForUnsealing(static_cast<KeySource>(in[0]));
  if (!key) return std::unexpected(key.error());

  std::size_t size = blob.size() - kOverhead;
  std::string plain(size, '\0');
  // GCM's tag is not modified by the call, but the interface takes it non-const.
  std::string tag(blob.substr(kHeaderSize + size));
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_DecryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), key->data(), in + 1, nullptr) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, in, 1) != 1 ||
      EVP_DecryptUpdate(ctx.get(), bytesOf(plain), &len, in + kHeaderSize, static_cast<int>(size)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1) {
    wipe(plain);
    return std::unexpected(opensslError("AES-GCM decryption"));
  }
  // The tag is compared here, so the decrypted text must not be used before this succeeds.
  if (EVP_DecryptFinal_ex(ctx.get(), bytesOf(plain) + len, &len) != 1) {
    wipe(plain);
    ERR_clear_error();
    return fail("message authentication failed (sealed by another user or key)");
  }
  return plain;
}

}  // namespace

Result<std::string> DPAPIProtect(std::string_view plain) {
  auto sealed = seal(plain);
  if (!sealed) return failWrap("CryptProtectData", sealed.error());
  return sealed;
}

Result<std::string> DPAPIUnprotect(std::string_view sealed) {
  auto plain = unseal(sealed);
  if (!plain) return failWrap("CryptUnprotectData", plain.error());
  return plain;
}

}  // namespace qm::keys
