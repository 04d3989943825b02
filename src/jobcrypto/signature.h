#pragma once

#include <string_view>

#include "base/result.h"

namespace qm::jobcrypto {

// Checks a raw ECDSA P-256 signature (r then s, 32 bytes big-endian each)
// made with the shop's key over SHA-256 of encryptedKey || iv || ciphertext,
// all decoded. shopPublicKey is base64 of a DER SubjectPublicKeyInfo.
Status verifySignature(std::string_view shopPublicKey, std::string_view encryptedKey, std::string_view iv,
                       std::string_view ciphertext, std::string_view signature);

}  // namespace qm::jobcrypto
