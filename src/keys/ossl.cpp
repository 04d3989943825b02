/*
 * Reports failed OpenSSL steps as errors and overwrites key material held in strings.
 */
#include "keys/ossl.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

namespace qm::keys {

Error opensslError(std::string_view step) {
  unsigned long first = ERR_get_error();
  ERR_clear_error();
  // An empty queue reads as 0, leaving just the step to report.
  const char* reason = first != 0 ? ERR_reason_error_string(first) : nullptr;
  if (reason == nullptr) return Error(std::string(step) + " failed");
  return Error(std::string(step) + ": " + reason);
}

void wipe(std::string& secret) { OPENSSL_cleanse(secret.data(), secret.size()); }

}  // namespace qm::keys
