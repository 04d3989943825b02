/*
 * Builds sealed, signed test jobs and runs them through the worker's decoding, opening and file
 * writing. sealedJob makes the input once per size, and runJobPath takes the message text through
 * the decoder and openDocument to a file. The shop, its public key, the jobs and the scratch
 * folder are function-local statics, created on first use and shared by later calls. The signing
 * shop and the key given to openDocument must stay the same pair, or opening fails.
 */
#include "job_path.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <stdexcept>

#include "base/files.h"
#include "worker/jobs.h"
#include "wsclient/decoder.h"
#include "wsclient/wsclient.h"

namespace qm::bench {
namespace {

namespace test = jobcrypto::test;

const test::Shop& shop() {
  static const test::Shop instance;
  return instance;
}

// The keys in the order the cloud writes them.
std::string jobMessage(const test::Job& texts) {
  return fmt::format(
      R"({{"type":"job","jobId":"job-1001","printerName":"Quillmark_Test","savePath":"","saveName":"order-1001",)"
      R"("encryptedKey":"{}","iv":"{}","ciphertext":"{}","signature":"{}"}})",
      texts.encryptedKey, texts.iv, texts.ciphertext, texts.signature);
}

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qm-job-path-bench-XXXXXX").string();
    // mkdtemp replaces the six X characters in place and creates the folder with mode 0700, so it
    // needs a writable string that ends in them.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp " + pattern);
    path_ = std::move(pattern);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    std::error_code ignored;
    // The error_code overload reports failure without throwing a filesystem error out of the
    // destructor.
    std::filesystem::remove_all(path_, ignored);
  }

  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

const SealedJob& sealedJob(std::size_t mebibytes) {
  static std::map<std::size_t, SealedJob> made;
  // References into a std::map stay valid as other sizes are added, so callers may keep the one
  // they get.
  auto [at, fresh] = made.try_emplace(mebibytes);
  if (fresh) {
    SealedJob& job = at->second;
    job.contentKey = test::randomBytes(32);
    job.parts = {test::sealKey(test::workerPublicKey(), job.contentKey), test::randomBytes(12), {}, {}};
    job.parts.ciphertext = test::sealDocument(job.contentKey, job.parts.iv, test::randomBytes(mebibytes << 20));
    // Signing needs the key, nonce and ciphertext in place, and encoding needs the signature, so
    // this order is fixed.
    shop().sign(job.parts);
    test::Job texts = test::encode(job.parts);
    job.message = jobMessage(texts);
    // Moved only after jobMessage has copied the text into the message.
    job.ciphertext = std::move(texts.ciphertext);
  }
  return at->second;
}

const std::string& shopPublicKey() {
  static const std::string key = shop().publicKeyText();
  return key;
}

const std::string& scratchDir() {
  static const ScratchDir dir;
  return dir.path();
}

std::string runJobPath(std::string_view message, const std::string& path) {
  wsclient::ServerMessage job;
  wsclient::MessageDecoder decoder;
  // As Client::Next decodes: in pieces of one read, with room for the largest
  // message it accepts. A 48 MiB document's message is a little over that
  // limit (no client would take it whole), so the room here is made to fit.
  decoder.start(job, std::max(wsclient::kMaxMessageBytes, message.size()));
  // substr shortens the last piece by itself when less than a full chunk is left.
  for (std::size_t at = 0; at < message.size(); at += wsclient::kReadChunk) {
    if (auto written = decoder.write(message.substr(at, wsclient::kReadChunk)); !written) {
      throw std::runtime_error(written.error().text());
    }
  }
  if (auto finished = decoder.finish(); !finished) throw std::runtime_error(finished.error().text());

  auto document = worker::openDocument(shopPublicKey(), test::worker(), job);
  if (!document) throw std::runtime_error(document.error().text());
  if (auto written = files::writeAll(path, *document, 0600); !written) {
    throw std::runtime_error(written.error().text());
  }
  // *document isn't a plain local variable, so without the move the return would copy the whole
  // document and raise the peak memory being measured.
  return std::move(*document);
}

}  // namespace qm::bench
