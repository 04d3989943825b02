#include <fmt/format.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "base/base64.h"
#include "base/files.h"
#include "keys/exclusive_file.h"
#include "keys/keys.h"
#include "keys/ossl.h"

namespace qm::keys {

struct KeyPair::Impl {
  PkeyPtr key;
};

KeyPair::KeyPair() = default;
KeyPair::~KeyPair() = default;
KeyPair::KeyPair(KeyPair&&) noexcept = default;
KeyPair& KeyPair::operator=(KeyPair&&) noexcept = default;
KeyPair::KeyPair(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

void* KeyPair::evpKey() const { return impl_ ? impl_->key.get() : nullptr; }

namespace {

constexpr int kKeyBits = 2048;

// PKCS #1 is OpenSSL's "type-specific" structure for RSA.
constexpr const char* kPkcs1 = "type-specific";

struct EncoderFree {
  void operator()(OSSL_ENCODER_CTX* ctx) const { OSSL_ENCODER_CTX_free(ctx); }
};
struct DecoderFree {
  void operator()(OSSL_DECODER_CTX* ctx) const { OSSL_DECODER_CTX_free(ctx); }
};

Result<std::string> publicKeyDer(const EVP_PKEY* key) {
  int size = i2d_PUBKEY(key, nullptr);
  if (size <= 0) return std::unexpected(opensslError("encode SubjectPublicKeyInfo"));
  std::string der(static_cast<std::size_t>(size), '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  if (i2d_PUBKEY(key, &out) != size) return std::unexpected(opensslError("encode SubjectPublicKeyInfo"));
  return der;
}

Result<std::string> privateKeyDer(const EVP_PKEY* key) {
  std::unique_ptr<OSSL_ENCODER_CTX, EncoderFree> ctx(
      OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "DER", kPkcs1, nullptr));
  unsigned char* data = nullptr;
  std::size_t size = 0;
  if (!ctx || OSSL_ENCODER_CTX_get_num_encoders(ctx.get()) == 0 || OSSL_ENCODER_to_data(ctx.get(), &data, &size) != 1) {
    return std::unexpected(opensslError("encode PKCS #1 private key"));
  }
  std::string der(reinterpret_cast<const char*>(data), size);
  OPENSSL_clear_free(data, size);
  return der;
}

Result<PkeyPtr> parsePkcs1(std::string_view der) {
  EVP_PKEY* key = nullptr;
  std::unique_ptr<OSSL_DECODER_CTX, DecoderFree> ctx(
      OSSL_DECODER_CTX_new_for_pkey(&key, "DER", kPkcs1, "RSA", EVP_PKEY_KEYPAIR, nullptr, nullptr));
  const auto* in = reinterpret_cast<const unsigned char*>(der.data());
  std::size_t left = der.size();
  if (!ctx || OSSL_DECODER_from_data(ctx.get(), &in, &left) != 1) {
    return std::unexpected(opensslError("not a PKCS #1 RSA private key"));
  }
  PkeyPtr parsed(key);
  // The decoders take the structure as a hint only and read PKCS #8 as
  // well; DER being canonical, the input was PKCS #1 and nothing more
  // exactly when the key encodes back to it.
  auto again = privateKeyDer(parsed.get());
  bool same = again && *again == der;
  if (again) wipe(*again);
  if (!same) return fail("not a PKCS #1 RSA private key");
  return parsed;
}

Result<PkeyPtr> generate() {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  // The public exponent is left at OpenSSL's default, 65537.
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), kKeyBits) != 1 ||
      EVP_PKEY_generate(ctx.get(), &key) != 1) {
    return std::unexpected(opensslError("RSA key generation"));
  }
  return PkeyPtr(key);
}

KeyPair wrapKey(PkeyPtr key) { return KeyPair(std::make_unique<KeyPair::Impl>(KeyPair::Impl{std::move(key)})); }

Result<KeyPair> generateAndStore(const std::string& path) {
  auto key = generate();
  if (!key) return failWrap("generate key", key.error());
  auto der = privateKeyDer(key->get());
  if (!der) return failWrap("generate key", der.error());
  auto sealed = DPAPIProtect(*der);
  wipe(*der);
  if (!sealed) return failWrap("encrypt key", sealed.error());
  // Made whole or not at all, and never over a file another start wrote
  // meanwhile: a cut-off key file could never be opened again.
  if (auto written = createExclusive(path, *sealed); !written) return failWrap("write key file", written.error());
  return wrapKey(std::move(*key));
}

}  // namespace

Result<std::string> KeyPair::PublicKeyBase64() const {
  if (!impl_ || !impl_->key) return fail("marshal public key: no key");
  auto der = publicKeyDer(impl_->key.get());
  if (!der) return failWrap("marshal public key", der.error());
  return base64::encode(*der);
}

Result<KeyPair> LoadOrGenerate(const std::string& path) {
  auto stored = files::readAll(path);
  if (!stored) {
    if (stored.error().isNotFound()) return generateAndStore(path);
    return failWrap("read key file", stored.error());
  }
  auto der = DPAPIUnprotect(*stored);
  if (!der) return failWrap(fmt::format("decrypt stored key ({})", path), der.error());
  auto key = parsePkcs1(*der);
  wipe(*der);
  if (!key) return failWrap("parse stored key", key.error());
  return wrapKey(std::move(*key));
}

Result<KeyPair> KeyPairFromPKCS1(std::string_view der) {
  auto key = parsePkcs1(der);
  if (!key) return std::unexpected(key.error());
  return wrapKey(std::move(*key));
}

}  // namespace qm::keys
