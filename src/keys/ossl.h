#pragma once

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qm::keys {

template <auto Free>
struct OsslFree {
  template <typename T>
  void operator()(T* object) const {
    Free(object);
  }
};

using PkeyPtr = std::unique_ptr<EVP_PKEY, OsslFree<EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, OsslFree<EVP_PKEY_CTX_free>>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, OsslFree<EVP_CIPHER_CTX_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, OsslFree<BN_free>>;

// A string's bytes as OpenSSL takes them.
inline unsigned char* bytesOf(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }
inline const unsigned char* bytesOf(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// "step: reason" with the first reason OpenSSL queued; empties the queue so
// that a later failure does not report this one's cause.
Error opensslError(std::string_view step);

// Overwrites a string that held key material before it is freed.
void wipe(std::string& secret);

}  // namespace qm::keys
