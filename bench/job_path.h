#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "shop.h"

// A job as the cloud sends it, and the worker's own path from the raw text of
// its message to the written scratch file; the timing and the memory
// benchmarks share both.
namespace qm::bench {

struct SealedJob {
  std::string message;     // the JSON text as it arrives on the WebSocket
  std::string ciphertext;  // its base64 ciphertext, for the floor
  jobcrypto::test::Parts parts;
  std::string contentKey;
};

// Sealed once per size and kept for the whole run.
const SealedJob& sealedJob(std::size_t mebibytes);

const std::string& shopPublicKey();

// A private folder for the files written, removed at exit.
const std::string& scratchDir();

// Decodes message in the pieces the WebSocket client hands its decoder,
// opens the document as job handling does and writes it to path as the
// scratch file is written. Gives back the document, so that the caller
// decides when it is freed. Throws on any failure.
std::string runJobPath(std::string_view message, const std::string& path);

}  // namespace qm::bench
