/*
 * Agrees on a key with the Secret Service so that secrets cross the bus encrypted. start() makes a
 * Diffie-Hellman key pair and its public value; finish() combines the pair with the service's
 * value and derives a 16-byte AES key by HKDF. encrypt() and decrypt() use that key with
 * AES-128-CBC, so they may be called only after finish() has succeeded. Both sides must use the
 * same group, padding and key derivation, or each would end up with a different key.
 */
#include "keys/secret_transfer.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/dh.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <memory>

namespace qm::keys::secret_service {
namespace {

constexpr std::size_t kAesKeySize = 16;
constexpr std::size_t kBlock = 16;

using ParamBuildPtr = std::unique_ptr<OSSL_PARAM_BLD, OsslFree<OSSL_PARAM_BLD_free>>;
using ParamsPtr = std::unique_ptr<OSSL_PARAM, OsslFree<OSSL_PARAM_free>>;
using KdfPtr = std::unique_ptr<EVP_KDF, OsslFree<EVP_KDF_free>>;
using KdfCtxPtr = std::unique_ptr<EVP_KDF_CTX, OsslFree<EVP_KDF_CTX_free>>;

// The group's prime and generator, with a public value when one is given.
Result<PkeyPtr> groupKey(const BIGNUM* publicValue) {
  BignumPtr prime(BN_get_rfc2409_prime_1024(nullptr));
  BignumPtr generator(BN_new());
  ParamBuildPtr build(OSSL_PARAM_BLD_new());
  if (!prime || !generator || !build || BN_set_word(generator.get(), 2) != 1 ||
      OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_FFC_P, prime.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_FFC_G, generator.get()) != 1 ||
      (publicValue != nullptr && OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_PUB_KEY, publicValue) != 1)) {
    return std::unexpected(opensslError("key exchange group"));
  }
  // The builder keeps references to the numbers pushed, so prime, generator and publicValue must
  // still be alive here.
  ParamsPtr params(OSSL_PARAM_BLD_to_param(build.get()));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
  EVP_PKEY* key = nullptr;
  const int selection = publicValue != nullptr ? EVP_PKEY_PUBLIC_KEY : EVP_PKEY_KEY_PARAMETERS;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, selection, params.get()) != 1) {
    return std::unexpected(opensslError("key exchange group"));
  }
  return PkeyPtr(key);
}

}  // namespace

TransferKey::~TransferKey() { wipe(aesKey_); }

// Makes a fresh pair on each call, so each session gets a transfer key of its own.
Result<TransferKey> TransferKey::start() {
  auto group = groupKey(nullptr);
  if (!group) return std::unexpected(group.error());
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, group->get(), nullptr));
  EVP_PKEY* generated = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_generate(ctx.get(), &generated) != 1) {
    return std::unexpected(opensslError("key exchange"));
  }
  TransferKey key;
  // ours_ takes ownership at once, so the pair is freed on the error return below.
  key.ours_.reset(generated);
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(generated, OSSL_PKEY_PARAM_PUB_KEY, &raw) != 1) {
    return std::unexpected(opensslError("key exchange"));
  }
  BignumPtr value(raw);
  // The value is written big-endian without leading zeros: normally 128 bytes for this 1024-bit
  // prime, but 127 when the top byte happens to be zero.
  key.public_.resize(static_cast<std::size_t>(BN_num_bytes(value.get())));
  BN_bn2bin(value.get(), bytesOf(key.public_));
  return key;
}

Status TransferKey::finish(std::string_view peerPublic) {
  BignumPtr value(BN_bin2bn(bytesOf(peerPublic), static_cast<int>(peerPublic.size()), nullptr));
  if (!value) return std::unexpected(opensslError("the service's key exchange value"));
  auto peer = groupKey(value.get());
  if (!peer) return std::unexpected(peer.error());
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, ours_.get(), nullptr));
  std::size_t size = 0;
  // The service pads the shared value to the prime's length.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_dh_pad(ctx.get(), 1) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer->get()) != 1 || EVP_PKEY_derive(ctx.get(), nullptr, &size) != 1) {
    return std::unexpected(opensslError("the service's key exchange value"));
  }
  std::string shared(size, '\0');
  if (EVP_PKEY_derive(ctx.get(), bytesOf(shared), &size) != 1) {
    wipe(shared);
    return std::unexpected(opensslError("key exchange"));
  }
  shared.resize(size);

  KdfPtr kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  KdfCtxPtr kctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
  char digest[] = "SHA256";
  // The parameters point at digest and shared rather than copying them, so shared may be wiped
  // only after the derivation. Salt and info are left out.
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, shared.data(), shared.size()),
      OSSL_PARAM_construct_end(),
  };
  aesKey_.assign(kAesKeySize, '\0');
  const bool derived = kctx && EVP_KDF_derive(kctx.get(), bytesOf(aesKey_),
                                              aesKey_.size(), params) == 1;
  wipe(shared);
  if (!derived) return std::unexpected(opensslError("transfer key"));
  return {};
}

Result<TransferKey::Sealed> TransferKey::encrypt(std::string_view plain) const {
  // Room for the padding, which adds 1 to 16 bytes: a text of 44 bytes gets a buffer of 60, the
  // update writes 32, the final step 16, and the result is cut to 48.
  Sealed out{std::string(kBlock, '\0'), std::string(plain.size() + kBlock, '\0')};
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  int written = 0;
  int last = 0;
  // A new IV for every secret; it is not secret itself and travels beside the ciphertext.
  if (RAND_bytes(bytesOf(out.iv), kBlock) != 1 || !ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, bytesOf(aesKey_),
                         bytesOf(out.iv)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), bytesOf(out.ciphertext), &written,
                        bytesOf(plain), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), bytesOf(out.ciphertext) + written, &last) != 1) {
    return std::unexpected(opensslError("encrypt for the Secret Service"));
  }
  out.ciphertext.resize(static_cast<std::size_t>(written) + static_cast<std::size_t>(last));
  return out;
}

Result<std::string> TransferKey::decrypt(std::string_view iv, std::string_view ciphertext) const {
  // OpenSSL reads 16 bytes from the pointer whatever the string's length, so a shorter IV would be
  // read past its end.
  if (iv.size() != kBlock) return fail("the Secret Service sent a secret with a bad IV");
  std::string plain(ciphertext.size() + kBlock, '\0');
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  int written = 0;
  int last = 0;
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, bytesOf(aesKey_),
                         bytesOf(iv)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), bytesOf(plain), &written,
                        bytesOf(ciphertext),
                        static_cast<int>(ciphertext.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), bytesOf(plain) + written, &last) != 1) {
    // The update may already have written part of the secret by the time a later step fails.
    wipe(plain);
    return std::unexpected(opensslError("decrypt the Secret Service's secret"));
  }
  plain.resize(static_cast<std::size_t>(written) + static_cast<std::size_t>(last));
  return plain;
}

}  // namespace qm::keys::secret_service
