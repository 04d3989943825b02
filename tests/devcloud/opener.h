#pragma once

#include <boost/json/object.hpp>
#include <openssl/types.h>

#include <expected>
#include <string>
#include <string_view>

// A minimal job opener written from the envelope's description alone, so
// that the cloud's sealing is checked by code that shares nothing with it.
// Errors are "step: reason".
std::expected<std::string, std::string> openJob(std::string_view encryptedKey, std::string_view iv,
                                                std::string_view ciphertext, std::string_view signature,
                                                EVP_PKEY* workerKey, std::string_view shopPublicKey);

// Standard base64 with padding; CR and LF are skipped.
std::expected<std::string, std::string> decodeBase64(std::string_view text);

// The RSA private key from base64 PKCS #1 DER; the caller frees it.
EVP_PKEY* rsaPrivateKey(std::string_view base64Der);

// Whether signature (raw, standard base64) is publicKey's (raw 32 bytes,
// base64) pure Ed25519 signature of message.
bool verifyEd25519(std::string_view publicKey, std::string_view message, std::string_view signature);

// The envelope vectors made by an independent implementation.
boost::json::object envelopeVectors();
