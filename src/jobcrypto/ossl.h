#pragma once

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <memory>
#include <string_view>

#include "base/result.h"
#include "keys/ossl.h"

namespace qm::jobcrypto {

using keys::BignumPtr;
using keys::CipherCtxPtr;
using keys::OsslFree;
using keys::PkeyCtxPtr;
using keys::PkeyPtr;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, OsslFree<EVP_MD_CTX_free>>;
using EcdsaSigPtr = std::unique_ptr<ECDSA_SIG, OsslFree<ECDSA_SIG_free>>;

using keys::bytesOf;

// OpenSSL's own reason for the failure it just queued, or fallback when it
// queued none. Empties the queue so that a later step does not report this
// one's cause.
Error opensslReason(std::string_view fallback);

}  // namespace qm::jobcrypto
