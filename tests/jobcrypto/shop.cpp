/*
 * Builds encrypted and signed job envelopes with OpenSSL calls, and loads the shared vectors and
 * the worker's keys for the tests. sealedParts runs the whole path: a fresh content key is wrapped
 * for the worker, the document is encrypted under it, and the shop signs last because the
 * signature covers the other three parts. encode can then turn the raw bytes into the base64 texts
 * of a job. The vectors and the RSA keys are function-local statics, built on first use and shared
 * by later callers.
 */
#include "shop.h"

#include <boost/json.hpp>
#include <openssl/ec.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <stdexcept>

#include "base/base64.h"
#include "base/files.h"

namespace qm::jobcrypto::test {
namespace {

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// Throws rather than using a gtest ASSERT, which needs a function returning void. It therefore
// also works in helpers that return values and in the static initialisers below, where a throw
// leaves the static unset and the next call tries again.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test shop: ") + what);
}

Pkey parsePublicKey(std::string_view der) {
  // d2i_PUBKEY moves the pointer it is given past the bytes it read, so it gets a local one.
  const unsigned char* in = bytes(der);
  Pkey key(d2i_PUBKEY(nullptr, &in, static_cast<long>(der.size())), EVP_PKEY_free);
  check(key != nullptr, "parse public key");
  return key;
}

}  // namespace

Job encode(const Parts& parts) {
  return {base64::encode(parts.encryptedKey), base64::encode(parts.iv), base64::encode(parts.ciphertext),
          base64::encode(parts.signature)};
}

std::string randomBytes(std::size_t size) {
  std::string out(size, '\0');
  check(RAND_bytes(bytes(out), static_cast<int>(size)) == 1, "random bytes");
  return out;
}

std::string sealKey(EVP_PKEY* workerPublic, std::string_view contentKey, const char* digest) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_from_pkey(nullptr, workerPublic, nullptr), EVP_PKEY_CTX_free);
  check(ctx && EVP_PKEY_encrypt_init(ctx.get()) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) == 1 &&
            EVP_PKEY_CTX_set_rsa_oaep_md_name(ctx.get(), digest, nullptr) == 1 &&
            EVP_PKEY_CTX_set_rsa_mgf1_md_name(ctx.get(), digest, nullptr) == 1,
        "set up RSA-OAEP");
  // The first call has no output buffer and gives the room needed; the second stores the real
  // length in size, hence the resize.
  std::size_t size = 0;
  check(EVP_PKEY_encrypt(ctx.get(), nullptr, &size, bytes(contentKey), contentKey.size()) == 1, "RSA-OAEP size");
  std::string out(size, '\0');
  check(EVP_PKEY_encrypt(ctx.get(), bytes(out), &size, bytes(contentKey), contentKey.size()) == 1, "RSA-OAEP");
  out.resize(size);
  return out;
}

std::string sealDocument(std::string_view contentKey, std::string_view nonce, std::string_view plain) {
  // A length other than 16 or 24 selects AES-256, which reads 32 bytes, so such a key must be 32
  // bytes long.
  const EVP_CIPHER* cipher = contentKey.size() == 16   ? EVP_aes_128_gcm()
                             : contentKey.size() == 24 ? EVP_aes_192_gcm()
                                                       : EVP_aes_256_gcm();
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // GCM does not pad, so a 100-byte document gives 116 bytes: ciphertext at 0 to 99 and the tag
  // from 100.
  std::string out(plain.size() + 16, '\0');
  int written = 0;
  int last = 0;
  // The order matters: the nonce length has to be set after the cipher is chosen and before the
  // nonce is read, or GCM takes its default of 12 bytes. The tag exists once the final step has
  // run.
  check(ctx && EVP_EncryptInit_ex2(ctx.get(), cipher, nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) == 1 &&
            EVP_EncryptInit_ex2(ctx.get(), nullptr, bytes(contentKey), bytes(nonce), nullptr) == 1 &&
            EVP_EncryptUpdate(ctx.get(), bytes(out), &written, bytes(plain), static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), bytes(out) + written, &last) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, bytes(out) + plain.size()) == 1,
        "AES-GCM");
  return out;
}

Shop::Shop(const char* group)
    : key_(std::string_view(group) == "ED25519" ? EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")
                                                 : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", group),
           EVP_PKEY_free) {
  check(key_ != nullptr, "generate shop key");
}

std::string Shop::publicKeyText() const {
  const int size = i2d_PUBKEY(key_.get(), nullptr);
  std::string der(static_cast<std::size_t>(size), '\0');
  // i2d_PUBKEY advances the pointer it writes through, so der's own start is not handed over
  // directly.
  unsigned char* out = bytes(der);
  check(size > 0 && i2d_PUBKEY(key_.get(), &out) == size, "encode shop key");
  return base64::encode(der);
}

// Needs an EC key on a curve of at most 256 bits, as r and s get 32 bytes each. The signed message
// is the plain concatenation of raw bytes, without lengths or separators.
void Shop::sign(Parts& parts) const {
  const std::string message = parts.encryptedKey + parts.iv + parts.ciphertext;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::size_t size = 0;
  check(ctx && EVP_DigestSignInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, key_.get(), nullptr) == 1 &&
            EVP_DigestSign(ctx.get(), nullptr, &size, bytes(message), message.size()) == 1,
        "set up signing");
  // This size is an upper bound, because the DER form of an ECDSA signature varies in length. The
  // second call sets the real size, which is what the parser below is given.
  std::string der(size, '\0');
  check(EVP_DigestSign(ctx.get(), bytes(der), &size, bytes(message), message.size()) == 1, "sign");
  const unsigned char* in = bytes(der);
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(d2i_ECDSA_SIG(nullptr, &in, static_cast<long>(size)),
                                                             ECDSA_SIG_free);
  check(sig != nullptr, "read signature");
  parts.signature.assign(64, '\0');
  // Shorter numbers are padded with leading zeros, so s starts at byte 32 even when r fits in 31
  // bytes. A number too large for 32 bytes makes the call return -1, and check throws.
  check(BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), bytes(parts.signature), 32) == 32 &&
            BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), bytes(parts.signature) + 32, 32) == 32,
        "raw signature");
}

const boost::json::object& vectors() {
  static const boost::json::object parsed = [] {
    auto text = files::readAll(QM_ENVELOPE_VECTORS);
    check(text.has_value(), "read " QM_ENVELOPE_VECTORS);
    return boost::json::parse(*text).as_object();
  }();
  return parsed;
}

const keys::KeyPair& worker() {
  static const keys::KeyPair pair = [] {
    auto der = base64::decode(vectors().at("workerPrivateKey").as_string());
    check(der.has_value(), "decode worker key");
    auto made = keys::KeyPairFromPKCS1(*der);
    check(made.has_value(), "load worker key");
    // The move takes the pair out of the result; returning *made alone would ask for a copy.
    return std::move(*made);
  }();
  return pair;
}

EVP_PKEY* workerPublicKey() {
  static const Pkey key = [] {
    auto der = base64::decode(vectors().at("workerPublicKey").as_string());
    check(der.has_value(), "decode worker public key");
    return parsePublicKey(*der);
  }();
  // The static keeps ownership, so callers must not free the key.
  return key.get();
}

EVP_PKEY* strangerPublicKey() {
  static const Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{2048}), EVP_PKEY_free);
  return key.get();
}

Parts sealedParts(const Shop& shop, std::string_view plain) {
  const std::string contentKey = randomBytes(32);
  // The ciphertext waits until parts exists because it needs the iv stored there. A test that
  // alters one of the first three parts afterwards must call sign again if it wants a matching
  // signature.
  Parts parts{sealKey(workerPublicKey(), contentKey), randomBytes(12), {}, {}};
  parts.ciphertext = sealDocument(contentKey, parts.iv, plain);
  shop.sign(parts);
  return parts;
}

}  // namespace qm::jobcrypto::test
