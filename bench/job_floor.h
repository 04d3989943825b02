#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <openssl/types.h>

namespace qm::bench {

// What a small job costs at the least, done here with OpenSSL and the system
// calls alone: one RSA-OAEP (SHA-256) decryption of a 32-byte content key
// with a fresh key of the worker's size, one ECDSA P-256 verification over
// the signed parts of a job of the document's size, and one scratch file's
// life in a folder of the worker's file system (created 0600, written,
// overwritten, flushed with fsync and removed). Throws when a step fails.
class JobFloor {
 public:
  JobFloor(int rsaBits, std::size_t documentBytes, std::string folder);
  ~JobFloor();
  JobFloor(const JobFloor&) = delete;
  JobFloor& operator=(const JobFloor&) = delete;

  struct Rate {
    double perSecond = 0;  // whole floors, one after another
    // The parts' shares of one, in seconds.
    double decrypt = 0;
    double verify = 0;
    double scratch = 0;
  };
  // Floors one after another on this thread for at least the given time.
  [[nodiscard]] Rate measure(std::chrono::milliseconds atLeast) const;

 private:
  struct Keys;
  std::unique_ptr<Keys> keys_;
  std::string sealed_;
  std::string signedParts_;
  std::string signature_;
  std::string document_;
  std::string folder_;
};

}  // namespace qm::bench
