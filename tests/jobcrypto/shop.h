#pragma once

#include <boost/json/object.hpp>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "jobcrypto/jobcrypto.h"
#include "keys/keys.h"

// Seals and signs jobs the way a shop does, with OpenSSL directly and none of
// the code under test, so that tests can make envelopes the vectors lack.
namespace qm::jobcrypto::test {

using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The envelope's parts as bytes, before base64.
struct Parts {
  std::string encryptedKey;
  std::string iv;
  std::string ciphertext;
  std::string signature;
};

// The four texts of a job message.
struct Job {
  std::string encryptedKey;
  std::string iv;
  std::string ciphertext;
  std::string signature;

  [[nodiscard]] Envelope envelope() const { return {encryptedKey, iv, ciphertext, signature}; }
};

Job encode(const Parts& parts);

std::string randomBytes(std::size_t size);

// RSA-OAEP with SHA-256 (or another digest, to make a wrong seal) for both
// the OAEP hash and MGF1.
std::string sealKey(EVP_PKEY* workerPublic, std::string_view contentKey, const char* digest = "SHA256");

// AES-GCM with a nonce of any length: the encrypted bytes, then the tag.
std::string sealDocument(std::string_view contentKey, std::string_view nonce, std::string_view plain);

class Shop {
 public:
  // An EC key on the named group ("P-256", "secp256k1", ...), or "ED25519".
  explicit Shop(const char* group = "P-256");

  [[nodiscard]] std::string publicKeyText() const;

  // Fills parts.signature with a raw r||s signature over the three parts.
  void sign(Parts& parts) const;

 private:
  Pkey key_;
};

// The envelopes an independent implementation sealed, with their results.
const boost::json::object& vectors();

// The worker of the shared vectors: its key pair, and its public key.
const keys::KeyPair& worker();
EVP_PKEY* workerPublicKey();

// Another RSA key of the worker's size.
EVP_PKEY* strangerPublicKey();

// A job sealed to the worker and signed by shop, with a 32-byte content key.
Parts sealedParts(const Shop& shop, std::string_view plain);

}  // namespace qm::jobcrypto::test
