#include "opener.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <boost/json/parse.hpp>

#include <fstream>
#include <memory>
#include <sstream>

namespace {

template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using KeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX_free>>;
using Sig = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG_free>>;

const unsigned char* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* u8(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

std::unexpected<std::string> error(std::string_view step, std::string_view reason) {
  return std::unexpected(std::string(step) + ": " + std::string(reason));
}

std::expected<void, std::string> verify(std::string_view shopKey, const std::string& message,
                                        const std::string& signature) {
  auto der = decodeBase64(shopKey);
  if (!der) return error("decode shop public key", der.error());
  const unsigned char* cursor = u8(*der);
  Key key(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(der->size())));
  if (!key) return error("parse shop public key", "not a DER SubjectPublicKeyInfo");
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) return std::unexpected("shop public key is not ECDSA");
  char group[64] = {};
  if (EVP_PKEY_get_group_name(key.get(), group, sizeof group, nullptr) != 1 ||
      std::string_view(group) != "prime256v1") {
    return std::unexpected("unexpected curve");
  }
  if (signature.size() != 64) {
    return std::unexpected("unexpected signature length " + std::to_string(signature.size()) + ", want 64");
  }
  Sig sig(ECDSA_SIG_new());
  ECDSA_SIG_set0(sig.get(), BN_bin2bn(u8(signature), 32, nullptr), BN_bin2bn(u8(signature) + 32, 32, nullptr));
  unsigned char* derSig = nullptr;
  const int derSize = i2d_ECDSA_SIG(sig.get(), &derSig);
  MdCtx ctx(EVP_MD_CTX_new());
  const bool ok = EVP_DigestVerifyInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, key.get(), nullptr) == 1 &&
                  EVP_DigestVerify(ctx.get(), derSig, static_cast<size_t>(derSize), u8(message), message.size()) == 1;
  OPENSSL_free(derSig);
  if (!ok) return std::unexpected("invalid signature");
  return {};
}

}  // namespace

std::expected<std::string, std::string> decodeBase64(std::string_view text) {
  std::string clean;
  for (char c : text) {
    if (c != '\r' && c != '\n') clean.push_back(c);
  }
  if (clean.size() % 4 != 0) return std::unexpected("length not a multiple of 4");
  std::string out(clean.size() / 4 * 3, '\0');
  if (!clean.empty() && EVP_DecodeBlock(u8(out), u8(clean), static_cast<int>(clean.size())) < 0) {
    return std::unexpected("illegal base64 data");
  }
  const auto firstPad = clean.find('=');
  if (firstPad != std::string::npos) {
    const auto pads = clean.size() - firstPad;
    if (pads > 2 || clean.find_first_not_of('=', firstPad) != std::string::npos) {
      return std::unexpected("misplaced padding");
    }
    out.resize(out.size() - pads);
  }
  return out;
}

EVP_PKEY* rsaPrivateKey(std::string_view base64Der) {
  auto der = decodeBase64(base64Der);
  if (!der) return nullptr;
  const unsigned char* cursor = u8(*der);
  return d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &cursor, static_cast<long>(der->size()));
}

std::expected<std::string, std::string> openJob(std::string_view encryptedKey, std::string_view iv,
                                                std::string_view ciphertext, std::string_view signature,
                                                EVP_PKEY* workerKey, std::string_view shopPublicKey) {
  auto sealedKey = decodeBase64(encryptedKey);
  if (!sealedKey) return error("decode encryptedKey", sealedKey.error());
  auto nonce = decodeBase64(iv);
  if (!nonce) return error("decode iv", nonce.error());
  auto sealed = decodeBase64(ciphertext);
  if (!sealed) return error("decode ciphertext", sealed.error());
  auto sig = decodeBase64(signature);
  if (!sig) return error("decode signature", sig.error());
  if (auto checked = verify(shopPublicKey, *sealedKey + *nonce + *sealed, *sig); !checked) {
    return error("signature verification failed", checked.error());
  }

  KeyCtx rsa(EVP_PKEY_CTX_new_from_pkey(nullptr, workerKey, nullptr));
  std::string contentKey(512, '\0');
  size_t keySize = contentKey.size();
  if (EVP_PKEY_decrypt_init(rsa.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(rsa.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(rsa.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(rsa.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_decrypt(rsa.get(), u8(contentKey), &keySize, u8(*sealedKey), sealedKey->size()) != 1) {
    return error("decrypt envelope key", "rsa-oaep failed");
  }
  contentKey.resize(keySize);
  const EVP_CIPHER* cipher = keySize == 16   ? EVP_aes_128_gcm()
                             : keySize == 24 ? EVP_aes_192_gcm()
                             : keySize == 32 ? EVP_aes_256_gcm()
                                             : nullptr;
  if (!cipher) return error("aes cipher", "invalid key size " + std::to_string(keySize));
  if (nonce->size() != 12) return error("gcm", "nonce is not 12 bytes");
  if (sealed->size() < 16) return error("decrypt document", "shorter than the tag");

  const size_t bodySize = sealed->size() - 16;
  std::string tag = sealed->substr(bodySize);
  std::string plain(bodySize, '\0');
  CipherCtx aes(EVP_CIPHER_CTX_new());
  int written = 0;
  int last = 0;
  if (EVP_DecryptInit_ex2(aes.get(), cipher, u8(contentKey), u8(*nonce), nullptr) != 1 ||
      (bodySize > 0 &&
       EVP_DecryptUpdate(aes.get(), u8(plain), &written, u8(*sealed), static_cast<int>(bodySize)) != 1) ||
      EVP_CIPHER_CTX_ctrl(aes.get(), EVP_CTRL_GCM_SET_TAG, 16, u8(tag)) != 1 ||
      EVP_DecryptFinal_ex(aes.get(), u8(plain) + written, &last) != 1) {
    return error("decrypt document", "message authentication failed");
  }
  return plain;
}

bool verifyEd25519(std::string_view publicKey, std::string_view message, std::string_view signature) {
  auto raw = decodeBase64(publicKey);
  auto sig = decodeBase64(signature);
  if (!raw || !sig || raw->size() != 32 || sig->size() != 64) return false;
  Key key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, u8(*raw), raw->size()));
  MdCtx ctx(EVP_MD_CTX_new());
  return key && EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key.get(), nullptr) == 1 &&
         EVP_DigestVerify(ctx.get(), u8(*sig), sig->size(), u8(message), message.size()) == 1;
}

boost::json::object envelopeVectors() {
  std::ifstream file(QM_ENVELOPE_VECTORS);
  std::stringstream text;
  text << file.rdbuf();
  return boost::json::parse(text.str()).as_object();
}
