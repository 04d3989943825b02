#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qm::keys {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// "step: reason" with the first reason OpenSSL queued; empties the queue so
// that a later failure does not report this one's cause.
Error opensslError(std::string_view step);

// Overwrites a string that held key material before it is freed.
void wipe(std::string& secret);

}  // namespace qm::keys
