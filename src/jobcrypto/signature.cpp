#include "jobcrypto/signature.h"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <array>
#include <mutex>
#include <string>

#include "base/base64.h"
#include "jobcrypto/ossl.h"

namespace qm::jobcrypto {
namespace {

constexpr std::size_t kScalarSize = 32;
constexpr std::size_t kSignatureSize = 2 * kScalarSize;
// OpenSSL's name for NIST P-256.
constexpr std::string_view kP256 = "prime256v1";

Result<PkeyPtr> parseSubjectPublicKeyInfo(std::string_view der) {
  const unsigned char* in = bytesOf(der);
  PkeyPtr key(d2i_PUBKEY(nullptr, &in, static_cast<long>(der.size())));
  if (!key) return std::unexpected(opensslReason("not a DER SubjectPublicKeyInfo"));
  // d2i stops after the first structure; bytes behind it mean the text is
  // not the key it claims to be.
  if (in != bytesOf(der) + der.size()) return fail("trailing data after the public key");
  return key;
}

bool isP256(const EVP_PKEY* key) {
  std::array<char, 64> name{};
  std::size_t length = 0;
  const bool named =
      EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name.data(), name.size(), &length) == 1;
  ERR_clear_error();
  return named && std::string_view(name.data(), length) == kP256;
}

// The verifier reads only the DER form of ECDSA-Sig-Value.
Result<std::string> derSignature(std::string_view raw) {
  BignumPtr r(BN_bin2bn(bytesOf(raw), static_cast<int>(kScalarSize), nullptr));
  BignumPtr s(BN_bin2bn(bytesOf(raw) + kScalarSize, static_cast<int>(kScalarSize), nullptr));
  EcdsaSigPtr sig(ECDSA_SIG_new());
  if (!r || !s || !sig || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) {
    return std::unexpected(opensslReason("cannot encode the signature"));
  }
  static_cast<void>(r.release());  // owned by sig from here on
  static_cast<void>(s.release());
  const int size = i2d_ECDSA_SIG(sig.get(), nullptr);
  if (size <= 0) return std::unexpected(opensslReason("cannot encode the signature"));
  std::string der(static_cast<std::size_t>(size), '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  if (i2d_ECDSA_SIG(sig.get(), &out) != size) return std::unexpected(opensslReason("cannot encode the signature"));
  return der;
}

// The three parts are hashed one after the other: joining them first would
// copy the whole document once more.
Status verifyDigest(EVP_PKEY* key, std::string_view encryptedKey, std::string_view iv, std::string_view ciphertext,
                    std::string_view der) {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, key, nullptr) != 1) {
    return std::unexpected(opensslReason("cannot set up verification"));
  }
  for (std::string_view part : {encryptedKey, iv, ciphertext}) {
    if (EVP_DigestVerifyUpdate(ctx.get(), part.data(), part.size()) != 1) {
      return std::unexpected(opensslReason("cannot hash the signed parts"));
    }
  }
  const int verified = EVP_DigestVerifyFinal(ctx.get(), bytesOf(der), der.size());
  ERR_clear_error();
  if (verified != 1) return fail("invalid signature");
  return {};
}

// The shop's key as checked and parsed. Parsing goes through OpenSSL's
// decoders and costs more than the verification with it, and a shop's key
// rarely changes: the last good one is kept.
Result<PkeyPtr> shopKey(std::string_view text) {
  struct Kept {
    std::mutex mu;
    std::string text;
    PkeyPtr key;
  };
  // Never freed: jobs may still run while the process exits.
  static auto* const kept = new Kept;
  {
    std::lock_guard lock(kept->mu);
    if (kept->key && text == kept->text && EVP_PKEY_up_ref(kept->key.get()) == 1) return PkeyPtr(kept->key.get());
  }
  auto keyDer = base64::decode(text);
  if (!keyDer) return failWrap("decode shop public key", keyDer.error());
  auto key = parseSubjectPublicKeyInfo(*keyDer);
  if (!key) return failWrap("parse shop public key", key.error());
  if (EVP_PKEY_is_a(key->get(), "EC") != 1) return fail("shop public key is not ECDSA");
  if (!isP256(key->get())) return fail("unexpected curve");
  std::lock_guard lock(kept->mu);
  if (EVP_PKEY_up_ref(key->get()) == 1) {
    kept->text = text;
    kept->key.reset(key->get());
  }
  return key;
}

}  // namespace

Status verifySignature(std::string_view shopPublicKey, std::string_view encryptedKey, std::string_view iv,
                       std::string_view ciphertext, std::string_view signature) {
  auto key = shopKey(shopPublicKey);
  if (!key) return std::unexpected(key.error());
  if (signature.size() != kSignatureSize) {
    return fail(fmt::format("unexpected signature length {}, want {}", signature.size(), kSignatureSize));
  }
  auto der = derSignature(signature);
  if (!der) return std::unexpected(der.error());
  return verifyDigest(key->get(), encryptedKey, iv, ciphertext, *der);
}

}  // namespace qm::jobcrypto
