#pragma once

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <memory>
#include <string_view>

#include "base/result.h"

namespace qm::jobcrypto {

template <auto Free>
struct OsslFree {
  template <typename T>
  void operator()(T* object) const {
    Free(object);
  }
};

using PkeyPtr = std::unique_ptr<EVP_PKEY, OsslFree<EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, OsslFree<EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, OsslFree<EVP_MD_CTX_free>>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, OsslFree<EVP_CIPHER_CTX_free>>;
using EcdsaSigPtr = std::unique_ptr<ECDSA_SIG, OsslFree<ECDSA_SIG_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, OsslFree<BN_free>>;

inline const unsigned char* bytesOf(std::string_view data) {
  return reinterpret_cast<const unsigned char*>(data.data());
}

// OpenSSL's own reason for the failure it just queued, or fallback when it
// queued none. Empties the queue so that a later step does not report this
// one's cause.
Error opensslReason(std::string_view fallback);

}  // namespace qm::jobcrypto
