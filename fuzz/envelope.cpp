// A job's sealed parts against this worker's fixed key pair. Input lines:
// the shop's public key, encryptedKey, iv, ciphertext, signature (base64).
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/base64.h"
#include "fuzz_home.h"
#include "jobcrypto/jobcrypto.h"
#include "keys/keys.h"

namespace {

// Loaded once, on the first input, from the vector file named at build time. A file that is
// missing or is not JSON makes parse throw, which ends the process instead of fuzzing without a
// key.
const qm::keys::KeyPair& workerKey() {
  static const qm::keys::KeyPair key = [] {
    std::ifstream in(QM_ENVELOPE_VECTORS);
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    const auto vectors = boost::json::parse(text).as_object();
    auto der = qm::base64::decode(vectors.at("workerPrivateKey").as_string());
    if (!der) qm::fuzz::broken("vector key is not base64");
    auto pair = qm::keys::KeyPairFromPKCS1(*der);
    if (!pair) qm::fuzz::broken("vector key does not load");
    return std::move(*pair);
  }();
  return key;
}

// Gives exactly five views: "a\nb" yields a, b and three empty ones, and text after a fifth
// newline is dropped. The views point into text, which must outlive them.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (out.size() < 5) {
    const auto end = text.find('\n');
    out.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  out.resize(5);
  return out;
}

}  // namespace

// Either outcome of the decryption is accepted; the target only looks for inputs that crash it.
// lines pads to five, so the fixed indexes are in range.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto field = lines(qm::fuzz::text(data, size));
  const qm::jobcrypto::Envelope envelope{
      .encryptedKey = field[1], .iv = field[2], .ciphertext = std::string(field[3]), .signature = field[4]};
  (void)qm::jobcrypto::VerifyAndDecrypt(envelope, workerKey(), field[0]);
  return 0;
}
