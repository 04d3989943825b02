/*
 * Measures how many RSA-OAEP decryptions of a 32-byte key one thread can do per second with
 * OpenSSL alone. The constructor generates the RSA key and seals a fixed content key with it, and
 * decryptionsPerSecond opens that same sealed text over and over. Both go through oaep, so the
 * padding and digests agree on the two sides. Any OpenSSL failure throws.
 */
#include "oaep_floor.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <stdexcept>

namespace qm::bench {
namespace {

struct CtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using Ctx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }
const unsigned char* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Set up as the worker sets up its decryption.
Ctx oaep(EVP_PKEY* key, int (*init)(EVP_PKEY_CTX*)) {
  Ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  // The operation is initialised before its padding and digests are set, as the settings belong to
  // that operation; the first failure skips the rest.
  if (!ctx || init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md_name(ctx.get(), "SHA256", nullptr) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md_name(ctx.get(), "SHA256", nullptr) != 1) {
    throw std::runtime_error("RSA-OAEP set-up");
  }
  return ctx;
}

}  // namespace

void OaepFloor::PkeyFree::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

OaepFloor::OaepFloor(int bits) {
  Ctx gen(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  if (!gen || EVP_PKEY_keygen_init(gen.get()) != 1 || EVP_PKEY_CTX_set_rsa_keygen_bits(gen.get(), bits) != 1 ||
      EVP_PKEY_generate(gen.get(), &key) != 1) {
    throw std::runtime_error("RSA key generation");
  }
  // key_ takes ownership straight after generation, so a later throw in the constructor still
  // frees the key.
  key_.reset(key);

  const std::string contentKey(32, '\x5a');
  Ctx enc = oaep(key_.get(), EVP_PKEY_encrypt_init);
  std::size_t size = 0;
  // Asks only for the output size; the next call writes the sealed key and sets size to its real
  // length.
  if (EVP_PKEY_encrypt(enc.get(), nullptr, &size, bytes(contentKey), contentKey.size()) != 1) {
    throw std::runtime_error("RSA-OAEP encryption");
  }
  sealed_.resize(size);
  if (EVP_PKEY_encrypt(enc.get(), bytes(sealed_), &size, bytes(contentKey), contentKey.size()) != 1) {
    throw std::runtime_error("RSA-OAEP encryption");
  }
  sealed_.resize(size);
}

double OaepFloor::decryptionsPerSecond(std::chrono::milliseconds atLeast) const {
  using Clock = std::chrono::steady_clock;
  Ctx dec = oaep(key_.get(), EVP_PKEY_decrypt_init);
  std::string opened(sealed_.size(), '\0');
  long count = 0;
  const auto start = Clock::now();
  auto elapsed = Clock::duration::zero();
  while (elapsed < atLeast) {
    // The clock is read once per 16 decryptions, which keeps its cost out of the rate. A batch is
    // always finished, so the run may go slightly past atLeast.
    for (int i = 0; i < 16; ++i, ++count) {
      // In goes the room in opened, out comes the opened length, so it must be set again before
      // each call.
      std::size_t size = opened.size();
      if (EVP_PKEY_decrypt(dec.get(), bytes(opened), &size, bytes(sealed_), sealed_.size()) != 1 || size != 32) {
        throw std::runtime_error("RSA-OAEP decryption");
      }
    }
    elapsed = Clock::now() - start;
  }
  // Divides by the time really taken, not by atLeast: 1600 decryptions in 2.0 s give 800 a second.
  return static_cast<double>(count) / std::chrono::duration<double>(elapsed).count();
}

}  // namespace qm::bench
