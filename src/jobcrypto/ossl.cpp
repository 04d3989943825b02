#include "jobcrypto/ossl.h"

#include <openssl/err.h>

#include <string>

namespace qm::jobcrypto {

Error opensslReason(std::string_view fallback) {
  const unsigned long first = ERR_get_error();
  ERR_clear_error();
  const char* reason = first != 0 ? ERR_reason_error_string(first) : nullptr;
  return Error(reason != nullptr ? std::string(reason) : std::string(fallback));
}

}  // namespace qm::jobcrypto
