#include <openssl/ssl.h>

#include "wsclient/trust.h"

namespace qm::wsclient {

Status loadTrustedCertificates(SSL_CTX* ctx) {
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) return fail("tls: load trusted certificates");
  return {};
}

}  // namespace qm::wsclient
