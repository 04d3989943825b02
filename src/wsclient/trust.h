#pragma once

#include <openssl/types.h>

#include "base/result.h"

namespace qm::wsclient {

// Loads the certificates a TLS connection trusts into ctx: OpenSSL's
// default paths (SSL_CERT_FILE and SSL_CERT_DIR move them) and, on Windows,
// the system's root store as well.
Status loadTrustedCertificates(SSL_CTX* ctx);

}  // namespace qm::wsclient
