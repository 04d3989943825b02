#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <utility>

#include "base/base64.h"
#include "jobcrypto/jobcrypto.h"
#include "jobcrypto/ossl.h"
#include "jobcrypto/signature.h"

namespace qm::jobcrypto {
namespace {

constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// EVP_DecryptUpdate counts in int.
constexpr std::size_t kMaxUpdate = std::size_t{1} << 30;

// Key bytes, overwritten before their memory is given back.
class SecretBytes {
 public:
  SecretBytes() = default;
  ~SecretBytes() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  std::string& bytes() { return bytes_; }

 private:
  std::string bytes_;
};

Status openContentKey(std::string_view sealed, const keys::KeyPair& worker, std::string& contentKey) {
  auto* privateKey = static_cast<EVP_PKEY*>(worker.evpKey());
  if (privateKey == nullptr) return fail("no private key");
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, privateKey, nullptr));
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md_name(ctx.get(), "SHA256", nullptr) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md_name(ctx.get(), "SHA256", nullptr) != 1) {
    return std::unexpected(opensslReason("cannot set up RSA-OAEP"));
  }
  std::size_t size = 0;
  if (EVP_PKEY_decrypt(ctx.get(), nullptr, &size, bytesOf(sealed), sealed.size()) != 1) {
    return std::unexpected(opensslReason("decryption error"));
  }
  contentKey.resize(size);
  if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(contentKey.data()), &size, bytesOf(sealed),
                       sealed.size()) != 1) {
    return std::unexpected(opensslReason("decryption error"));
  }
  contentKey.resize(size);
  return {};
}

Result<CipherCtxPtr> aesCipher(std::string_view contentKey) {
  const EVP_CIPHER* cipher = nullptr;
  switch (contentKey.size()) {
    case 16: cipher = EVP_aes_128_gcm(); break;
    case 24: cipher = EVP_aes_192_gcm(); break;
    case 32: cipher = EVP_aes_256_gcm(); break;
    default: return fail(fmt::format("invalid key size {}", contentKey.size()));
  }
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex2(ctx.get(), cipher, bytesOf(contentKey), nullptr, nullptr) != 1) {
    return std::unexpected(opensslReason("cannot set up AES"));
  }
  return ctx;
}

Status useStandardGcm(EVP_CIPHER_CTX* ctx) {
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1) {
    return std::unexpected(opensslReason("cannot set the nonce length"));
  }
  return {};
}

// Decrypts the document where it lies and drops its tag. OpenSSL takes a
// nonce of any length, so the standard length is enforced here.
Status openDocument(EVP_CIPHER_CTX* ctx, std::string_view nonce, std::string& document) {
  if (nonce.size() != kNonceSize) {
    return fail(fmt::format("unexpected nonce length {}, want {}", nonce.size(), kNonceSize));
  }
  if (document.size() < kTagSize) return fail("message authentication failed");
  const std::size_t bodySize = document.size() - kTagSize;
  auto* data = reinterpret_cast<unsigned char*>(document.data());
  if (EVP_DecryptInit_ex2(ctx, nullptr, nullptr, bytesOf(nonce), nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), data + bodySize) != 1) {
    return std::unexpected(opensslReason("cannot set up GCM"));
  }
  for (std::size_t done = 0; done < bodySize;) {
    const int chunk = static_cast<int>(std::min(bodySize - done, kMaxUpdate));
    int written = 0;
    if (EVP_DecryptUpdate(ctx, data + done, &written, data + done, chunk) != 1 || written != chunk) {
      return std::unexpected(opensslReason("decryption failed"));
    }
    done += static_cast<std::size_t>(chunk);
  }
  int last = 0;
  if (EVP_DecryptFinal_ex(ctx, data + bodySize, &last) != 1) {
    ERR_clear_error();
    return fail("message authentication failed");
  }
  document.resize(bodySize);
  return {};
}

}  // namespace

Result<std::string> VerifyAndDecrypt(Envelope envelope, const keys::KeyPair& worker, std::string_view shopPublicKey) {
  auto encryptedKey = base64::decode(envelope.encryptedKey);
  if (!encryptedKey) return failWrap("decode encryptedKey", encryptedKey.error());
  auto iv = base64::decode(envelope.iv);
  if (!iv) return failWrap("decode iv", iv.error());
  // Decoded over its own text and opened where it lies: the text's buffer
  // becomes the document.
  std::string document = std::move(envelope.ciphertext);
  if (auto decoded = base64::decodeInPlace(document); !decoded) return failWrap("decode ciphertext", decoded.error());
  auto signature = base64::decode(envelope.signature);
  if (!signature) return failWrap("decode signature", signature.error());

  if (auto verified = verifySignature(shopPublicKey, *encryptedKey, *iv, document, *signature); !verified) {
    return failWrap("signature verification failed", verified.error());
  }

  SecretBytes contentKey;
  if (auto opened = openContentKey(*encryptedKey, worker, contentKey.bytes()); !opened) {
    return failWrap("decrypt envelope key", opened.error());
  }
  auto ctx = aesCipher(contentKey.bytes());
  if (!ctx) return failWrap("aes cipher", ctx.error());
  if (auto gcm = useStandardGcm(ctx->get()); !gcm) return failWrap("gcm", gcm.error());
  if (auto opened = openDocument(ctx->get(), *iv, document); !opened) {
    // What was decrypted before the tag was refused must not linger.
    OPENSSL_cleanse(document.data(), document.size());
    return failWrap("decrypt document", opened.error());
  }
  return document;
}

}  // namespace qm::jobcrypto
