/*
 * Wraps OpenSSL to create and encode keys and to seal and sign job documents. sealJob is the main
 * path: it encrypts a document under a fresh AES-256-GCM key, wraps that key for the worker with
 * RSA-OAEP, signs the joined raw bytes with the shop's EC key, and base64-encodes the four parts.
 * A Tamper value makes it spoil one chosen part at a set step. OpenSSL objects are held by Owned
 * or Pkey so that early returns release them, and failed OpenSSL calls are generally reported
 * through sslError, which drains the error queue.
 */
#include "devcloud/crypto.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <array>
#include <fmt/format.h>

namespace qm::devcloud {
namespace {

// One overload per OpenSSL type lets Owned<T> choose the right free function from the pointer
// type. Holding a new type in Owned needs an overload here, or it will not compile.
struct CtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  void operator()(ECDSA_SIG* sig) const { ECDSA_SIG_free(sig); }
  void operator()(BIO* bio) const { BIO_free(bio); }
};
template <typename T>
using Owned = std::unique_ptr<T, CtxFree>;

// Takes the oldest queued error, usually the root cause, then clears the rest so that a later
// failure is not reported with a stale reason. Some failures queue nothing, hence the plain
// "failed" text.
Error sslError(std::string_view step) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error(std::string(step) + ": failed");
  std::array<char, 256> text{};
  ERR_error_string_n(code, text.data(), text.size());
  return Error(fmt::format("{}: {}", step, text.data()));
}

const unsigned char* bytes(std::string_view data) { return reinterpret_cast<const unsigned char*>(data.data()); }
unsigned char* bytes(std::string& data) { return reinterpret_cast<unsigned char*>(data.data()); }
// OpenSSL takes many lengths as int, so callers must pass sizes that fit in one.
int intSize(std::size_t size) { return static_cast<int>(size); }

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The position in the alphabet is the six-bit value: 'A' is 0, 'a' is 26, '/' is 63. Anything
// else, '=' included, gives -1.
int sextet(char c) {
  auto at = kAlphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

Result<Pkey> rsaPublicKey(std::string_view text) {
  auto der = base64Decode(text);
  if (!der) return failWrap("decode worker public key", der.error());
  // d2i_PUBKEY advances the pointer it is given, so it gets a copy and not the string's own.
  const unsigned char* cursor = bytes(*der);
  Pkey key(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(der->size())));
  if (!key) return std::unexpected(sslError("parse worker public key"));
  // The DER form can carry any key type, so the type is checked here, before the RSA padding calls
  // that depend on it.
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return fail("worker public key is not RSA");
  return key;
}

// Wraps a short secret for the holder of the worker's private key. SHA-256 is set for both the
// OAEP digest and MGF1, and the unwrapping side must use the same pair or decryption fails.
Result<std::string> oaepSeal(std::string_view key, std::string_view workerPublicKey) {
  auto worker = rsaPublicKey(workerPublicKey);
  if (!worker) return std::unexpected(worker.error());
  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, worker->get(), nullptr));
  std::size_t size = 0;
  // The last call has no output buffer and only reports the largest possible size, which is 256
  // bytes for a 2048-bit key.
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &size, bytes(key), key.size()) != 1) {
    return std::unexpected(sslError("rsa-oaep"));
  }
  std::string out(size, '\0');
  if (EVP_PKEY_encrypt(ctx.get(), bytes(out), &size, bytes(key), key.size()) != 1) {
    return std::unexpected(sslError("rsa-oaep"));
  }
  // The second call stores the length really written in size, so the string is cut to match.
  out.resize(size);
  return out;
}

// Ciphertext with the 16-byte tag appended.
Result<std::string> gcmSeal(std::string_view document, std::string_view key, std::string_view iv) {
  Owned<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  // The order matters: the cipher is chosen first, then the IV length, and only then are the key
  // and IV loaded, because the IV is read using the length set before it.
  if (!ctx || EVP_EncryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, intSize(iv.size()), nullptr) != 1 ||
      EVP_EncryptInit_ex2(ctx.get(), nullptr, bytes(key), bytes(iv), nullptr) != 1) {
    return std::unexpected(sslError("aes-gcm"));
  }
  std::string out(document.size() + 16, '\0');
  int written = 0;
  int last = 0;
  // GCM ciphertext is as long as its input, so the tag goes at document.size(). The tag exists
  // only after EVP_EncryptFinal_ex, which is why it is fetched last.
  if ((!document.empty() &&
       EVP_EncryptUpdate(ctx.get(), bytes(out), &written, bytes(document), intSize(document.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx.get(), bytes(out) + written, &last) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, bytes(out) + document.size()) != 1) {
    return std::unexpected(sslError("aes-gcm"));
  }
  return out;
}

// Raw r||s, each as wide as the curve's order.
Result<std::string> ecdsaSign(EVP_PKEY* key, std::string_view message) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return fail("shop key is not an EC key");
  Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  std::size_t size = 0;
  if (!ctx || EVP_DigestSignInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, key, nullptr) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &size, bytes(message), message.size()) != 1) {
    return std::unexpected(sslError("ecdsa sign"));
  }
  std::string der(size, '\0');
  // The first call gave an upper bound; this one sets size to the actual DER length, and the parse
  // below reads only that much.
  if (EVP_DigestSign(ctx.get(), bytes(der), &size, bytes(message), message.size()) != 1) {
    return std::unexpected(sslError("ecdsa sign"));
  }
  const unsigned char* cursor = bytes(der);
  Owned<ECDSA_SIG> sig(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(size)));
  if (!sig) return std::unexpected(sslError("ecdsa signature"));
  // Rounds bits up to whole bytes: P-256 gives 32 and a 64-byte result, P-384 gives 48 and a
  // 96-byte result.
  const int width = (EVP_PKEY_get_bits(key) + 7) / 8;
  std::string raw(static_cast<std::size_t>(2 * width), '\0');
  // The padded form adds leading zeros when r or s is short. Without it s would not start at a
  // fixed offset.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), bytes(raw), width) != width ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), bytes(raw) + width, width) != width) {
    return std::unexpected(sslError("ecdsa signature"));
  }
  return raw;
}

}  // namespace

void PkeyFree::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

std::string base64Encode(std::string_view data) {
  // Every started group of three bytes becomes four characters, so 4 bytes give 4 * (6 / 3) = 8.
  // EVP_EncodeBlock also writes a closing zero, which lands on the string's own terminator.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  if (!data.empty()) EVP_EncodeBlock(bytes(out), bytes(data), intSize(data.size()));
  return out;
}

// Strict decoding: whitespace, missing padding and characters outside the alphabet are errors, and
// empty text decodes to an empty string.
Result<std::string> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return fail("base64: length is not a multiple of 4");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t at = 0; at < text.size(); at += 4) {
    const bool lastGroup = at + 4 == text.size();
    std::array<int, 4> six{};
    int pads = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const char c = text[at + i];
      // Padding counts only in the last two places of the final group. Once one '=' is seen, the
      // check below refuses any other character after it, so "QQ=A" fails.
      if (c == '=' && lastGroup && i >= 2) {
        ++pads;
        six[i] = 0;
        continue;
      }
      if (pads > 0 || (six[i] = sextet(c)) < 0) return fail(fmt::format("base64: bad character at {}", at + i));
    }
    // Four six-bit values form 24 bits. "QUI=" gives 16, 20, 8 and 0, which join to 0x414200; with
    // one pad the last byte is dropped, leaving "AB".
    const unsigned value = static_cast<unsigned>(six[0] << 18 | six[1] << 12 | six[2] << 6 | six[3]);
    out.push_back(static_cast<char>(value >> 16 & 0xFF));
    if (pads < 2) out.push_back(static_cast<char>(value >> 8 & 0xFF));
    if (pads < 1) out.push_back(static_cast<char>(value & 0xFF));
  }
  return out;
}

std::string hexEncode(std::string_view data) {
  std::string out;
  out.reserve(data.size() * 2);
  // The cast keeps bytes above 0x7F from being formatted as negative numbers where char is signed.
  for (char c : data) out += fmt::format("{:02x}", static_cast<unsigned char>(c));
  return out;
}

Result<std::string> randomBytes(std::size_t count) {
  std::string out(count, '\0');
  if (count > 0 && RAND_bytes(bytes(out), intSize(count)) != 1) return std::unexpected(sslError("random"));
  return out;
}

// count is in bytes, so the text is twice as long: 16 gives 32 characters.
Result<std::string> randomHex(std::size_t count) {
  auto raw = randomBytes(count);
  if (!raw) return std::unexpected(raw.error());
  return hexEncode(*raw);
}

std::string sha256(std::string_view data) {
  std::string digest(32, '\0');
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), bytes(digest), &size, EVP_sha256(), nullptr);
  return digest;
}

Result<Pkey> generateKey(KeyKind kind) {
  Pkey key;
  switch (kind) {
    case KeyKind::P256: key.reset(EVP_EC_gen("P-256")); break;
    case KeyKind::P384: key.reset(EVP_EC_gen("P-384")); break;
    case KeyKind::Rsa: key.reset(EVP_RSA_gen(2048)); break;
    case KeyKind::Ed25519: key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")); break;
  }
  if (!key) return std::unexpected(sslError("generate key"));
  return key;
}

Result<std::string> publicKeyText(EVP_PKEY* key) {
  const int size = i2d_PUBKEY(key, nullptr);
  if (size <= 0) return std::unexpected(sslError("encode public key"));
  std::string der(static_cast<std::size_t>(size), '\0');
  // i2d_PUBKEY moves the cursor past what it writes, so der keeps its own start. The first call,
  // without a buffer, measured the size.
  unsigned char* cursor = bytes(der);
  if (i2d_PUBKEY(key, &cursor) != size) return std::unexpected(sslError("encode public key"));
  return base64Encode(der);
}

// For key types with a 32-byte raw public form, such as Ed25519. RSA and P-256 keys have no raw
// form in OpenSSL and return an error.
Result<std::string> rawPublicKeyText(EVP_PKEY* key) {
  std::string raw(32, '\0');
  std::size_t size = raw.size();
  if (EVP_PKEY_get_raw_public_key(key, bytes(raw), &size) != 1 || size != 32) {
    return std::unexpected(sslError("raw public key"));
  }
  return base64Encode(raw);
}

Result<std::string> privateKeyPem(EVP_PKEY* key) {
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return std::unexpected(sslError("encode private key"));
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  // data points into the BIO's own buffer, so the text is copied out before the BIO is freed on
  // return.
  return std::string(data, static_cast<std::size_t>(size));
}

Result<Pkey> privateKeyFromPem(std::string_view pem) {
  // The BIO reads directly from pem without copying it, so pem has to stay alive during the parse.
  Owned<BIO> bio(BIO_new_mem_buf(pem.data(), intSize(pem.size())));
  Pkey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) return std::unexpected(sslError("parse private key"));
  return key;
}

// Runs the same parse that sealing uses, so a key accepted here will not fail later at the
// decoding or key-type step.
Status checkRsaPublicKey(std::string_view text) {
  auto key = rsaPublicKey(text);
  if (!key) return std::unexpected(key.error());
  return {};
}

// An unknown name gives nullopt rather than Tamper::None, so the caller can tell a misspelt name
// from a request for no tampering.
std::optional<Tamper> tamperFromName(std::string_view name) {
  static constexpr std::pair<std::string_view, Tamper> kNames[] = {
      {"", Tamper::None},
      {"none", Tamper::None},
      {"ciphertext", Tamper::Ciphertext},
      {"tag", Tamper::Tag},
      {"shortSignature", Tamper::ShortSignature},
      {"longSignature", Tamper::LongSignature},
      {"shortContentKey", Tamper::ShortContentKey},
      {"unpaddedKey", Tamper::UnpaddedKey},
  };
  for (const auto& [text, tamper] : kNames) {
    if (text == name) return tamper;
  }
  return std::nullopt;
}

Result<SealedJob> sealJob(std::string_view document, std::string_view workerPublicKey, EVP_PKEY* shopKey,
                          Tamper tamper) {
  auto key = randomBytes(32);
  auto iv = randomBytes(12);
  if (!key || !iv) return std::unexpected(key ? iv.error() : key.error());
  auto ciphertext = gcmSeal(document, *key, *iv);
  if (!ciphertext) return std::unexpected(ciphertext.error());
  // Flips a bit in the last tag byte before signing, so the signature still verifies and only the
  // GCM check fails. back() is valid because the tag makes the string at least 16 bytes long.
  if (tamper == Tamper::Tag) ciphertext->back() = static_cast<char>(ciphertext->back() ^ 0x01);
  // ShortContentKey wraps just the first 20 bytes of the key, while the document stays encrypted
  // under all 32. The signature is still valid, so the fault shows only after unwrapping.
  auto sealedKey = oaepSeal(tamper == Tamper::ShortContentKey ? std::string_view(*key).substr(0, 20)
                                                              : std::string_view(*key),
                            workerPublicKey);
  if (!sealedKey) return std::unexpected(sealedKey.error());
  // Signs the raw bytes in the order wrapped key, IV, ciphertext with tag, before base64. A
  // verifier must join the decoded parts in this same order.
  auto signature = ecdsaSign(shopKey, *sealedKey + *iv + *ciphertext);
  if (!signature) return std::unexpected(signature.error());

  // Done after signing, unlike the tag case, so the signature no longer matches the ciphertext.
  // With an empty document the first byte belongs to the tag.
  if (tamper == Tamper::Ciphertext) (*ciphertext)[0] = static_cast<char>((*ciphertext)[0] ^ 0x01);
  // Dropping or adding one byte breaks the fixed width: a P-256 signature becomes 63 or 65 bytes
  // instead of 64.
  if (tamper == Tamper::ShortSignature) signature->pop_back();
  if (tamper == Tamper::LongSignature) signature->push_back('\0');
  SealedJob job{base64Encode(*sealedKey), base64Encode(*iv), base64Encode(*ciphertext), base64Encode(*signature)};
  if (tamper == Tamper::UnpaddedKey) {
    // A 2048-bit key's 256 bytes always end in "=" once encoded.
    while (!job.encryptedKey.empty() && job.encryptedKey.back() == '=') job.encryptedKey.pop_back();
  }
  return job;
}

Result<std::string> signEd25519(EVP_PKEY* key, std::string_view message) {
  Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  std::string signature(64, '\0');
  std::size_t size = signature.size();
  // No digest is named because Ed25519 does its own hashing, and OpenSSL accepts the message only
  // in a single EVP_DigestSign call. A key that does not give exactly 64 bytes ends in an error.
  if (!ctx || EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key, nullptr) != 1 ||
      EVP_DigestSign(ctx.get(), bytes(signature), &size, bytes(message), message.size()) != 1 || size != 64) {
    return std::unexpected(sslError("ed25519 sign"));
  }
  return signature;
}

}  // namespace qm::devcloud
