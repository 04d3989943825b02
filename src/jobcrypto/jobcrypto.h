#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "keys/keys.h"

namespace qm::jobcrypto {

// A job's sealed document as the cloud sent it: four standard base64 texts.
// The small ones are views that must stay valid for the call; the ciphertext
// is handed over, as it is decoded and opened where it lies and its buffer
// becomes the document, so that a document of tens of megabytes is never
// held twice.
struct Envelope {
  std::string_view encryptedKey;
  std::string_view iv;
  std::string ciphertext;
  std::string_view signature;
};

// Checks the shop's signature over the sealed parts, then opens the envelope
// with the worker's private key and gives back the document. The private key
// is not used unless the signature holds. Each failure's text starts with the
// step that failed ("decode iv: ", "signature verification failed: ", ...).
Result<std::string> VerifyAndDecrypt(Envelope envelope, const keys::KeyPair& worker, std::string_view shopPublicKey);

}  // namespace qm::jobcrypto
