#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

// What the shop and the release pipeline do with keys: sealing jobs for one
// worker, signing them, signing releases. Independent of the worker's code
// on purpose, so that the two sides check each other.
namespace qm::devcloud {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const;
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

std::string base64Encode(std::string_view bytes);
// Standard alphabet, padding required, no white space.
Result<std::string> base64Decode(std::string_view text);
std::string hexEncode(std::string_view bytes);

Result<std::string> randomBytes(std::size_t count);
// Hex text of count random bytes.
Result<std::string> randomHex(std::size_t count);

std::string sha256(std::string_view data);

enum class KeyKind { P256, P384, Rsa, Ed25519 };

Result<Pkey> generateKey(KeyKind kind);
// Standard base64 of the DER SubjectPublicKeyInfo.
Result<std::string> publicKeyText(EVP_PKEY* key);
// Standard base64 of the raw 32-byte public key of an Ed25519 key.
Result<std::string> rawPublicKeyText(EVP_PKEY* key);
Result<std::string> privateKeyPem(EVP_PKEY* key);
// Accepts only base64 SPKI text of an RSA key.
Status checkRsaPublicKey(std::string_view text);
Result<Pkey> privateKeyFromPem(std::string_view pem);

// Ways to spoil a job on purpose, each caught by a different check of the
// worker.
enum class Tamper {
  None,
  Ciphertext,       // a ciphertext byte flipped after signing
  Tag,              // the GCM tag flipped before signing
  ShortSignature,   // 63 bytes
  LongSignature,    // 65 bytes
  ShortContentKey,  // a 20-byte content key, correctly signed
  UnpaddedKey,      // encryptedKey without its "=" padding
};

std::optional<Tamper> tamperFromName(std::string_view name);

// The four job fields, standard base64.
struct SealedJob {
  std::string encryptedKey;
  std::string iv;
  std::string ciphertext;
  std::string signature;
};

// AES-256-GCM under a fresh key and nonce, the key sealed with RSA-OAEP
// (SHA-256, MGF1-SHA-256) to workerPublicKey (base64 SPKI), and an ECDSA
// signature by shopKey, raw r||s, over SHA-256 of the decoded encrypted key,
// nonce and ciphertext (tag last), concatenated.
Result<SealedJob> sealJob(std::string_view document, std::string_view workerPublicKey, EVP_PKEY* shopKey,
                          Tamper tamper);

// Pure Ed25519 signature (64 bytes) of message.
Result<std::string> signEd25519(EVP_PKEY* key, std::string_view message);

}  // namespace qm::devcloud
