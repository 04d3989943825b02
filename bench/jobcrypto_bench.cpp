// VerifyAndDecrypt against its floor: the work no implementation can skip,
// each step timed alone on the same data in the same run. The counter
// "vs_floor" is the ratio; the RSA and ECDSA work is outside the floor and
// weighs less as documents grow.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <map>
#include <stdexcept>

#include "base/base64.h"
#include "jobcrypto/jobcrypto.h"
#include "shop.h"

namespace {

using qm::jobcrypto::test::Job;
using qm::jobcrypto::test::Parts;
using Clock = std::chrono::steady_clock;

// The same job in two forms: parts holds the raw bytes that the floor hashes, job the encoded
// texts that VerifyAndDecrypt takes. The content key is kept so that the floor can skip the RSA
// step.
struct Sealed {
  std::string contentKey;
  Parts parts;
  Job job;
};

// One shop for the whole run: its public key must match the signatures in every cached job.
const qm::jobcrypto::test::Shop& shop() {
  static const qm::jobcrypto::test::Shop instance;
  return instance;
}

// The library may call a benchmark function several times while it settles on an iteration count,
// so each size is sealed once and kept. The map's references stay valid when further sizes are
// added.
const Sealed& sealed(std::size_t mebibytes) {
  static std::map<std::size_t, Sealed> made;
  auto [at, fresh] = made.try_emplace(mebibytes);
  if (fresh) {
    Sealed& s = at->second;
    s.contentKey = qm::jobcrypto::test::randomBytes(32);
    const std::string plain = qm::jobcrypto::test::randomBytes(mebibytes << 20);
    // The two empty fields are the ciphertext and the signature. They are filled next in that
    // order, since the signature covers the ciphertext.
    s.parts = {qm::jobcrypto::test::sealKey(qm::jobcrypto::test::workerPublicKey(), s.contentKey),
               qm::jobcrypto::test::randomBytes(12), {}, {}};
    s.parts.ciphertext = qm::jobcrypto::test::sealDocument(s.contentKey, s.parts.iv, plain);
    shop().sign(s.parts);
    s.job = qm::jobcrypto::test::encode(s.parts);
  }
  return at->second;
}

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

void sha256(const Parts& parts) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // Fed in three updates, which gives the same digest as one joined string without the cost of
  // joining.
  if (!ctx || EVP_DigestInit_ex2(ctx.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), parts.encryptedKey.data(), parts.encryptedKey.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), parts.iv.data(), parts.iv.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), parts.ciphertext.data(), parts.ciphertext.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1) {
    throw std::runtime_error("SHA-256");
  }
  // Keeps the compiler from treating the digest as unused.
  benchmark::DoNotOptimize(digest);
}

// In place, as the decoded ciphertext is the one buffer a caller gets.
void gcmOpen(const Sealed& s, std::string& document) {
  // The last 16 bytes are the GCM tag: a 1 MiB document decodes to 1048592 bytes, of which 1048576
  // are body. The input must hold at least the tag, and the body must fit an int, which 48 MiB
  // does easily.
  const int bodySize = static_cast<int>(document.size() - 16);
  auto* data = reinterpret_cast<unsigned char*>(document.data());
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int written = 0;
  int last = 0;
  if (!ctx || EVP_DecryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), bytes(s.contentKey), bytes(s.parts.iv), nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, data + bodySize) != 1 ||
      EVP_DecryptUpdate(ctx.get(), data, &written, data, bodySize) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), data + bodySize, &last) != 1) {
    throw std::runtime_error("AES-GCM");
  }
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void verifyAndDecrypt(benchmark::State& state) {
  const Sealed& s = sealed(static_cast<std::size_t>(state.range(0)));
  // Fetched outside the loop, so that turning the key into text isn't timed.
  const std::string shopKey = shop().publicKeyText();
  double full = 0;
  double floor = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto document = qm::jobcrypto::VerifyAndDecrypt(s.job.envelope(), qm::jobcrypto::test::worker(), shopKey);
    const auto done = Clock::now();
    // Checked after the clock has stopped; a failed decryption ends the run, as its time would
    // mean nothing.
    if (!document) throw std::runtime_error(document.error().text());
    benchmark::DoNotOptimize(document->data());
    state.SetIterationTime(seconds(done - start));
    full += seconds(done - start);

    const auto floorStart = Clock::now();
    // Decoded afresh in each iteration, because gcmOpen overwrites the buffer with the plaintext.
    auto decoded = qm::base64::decode(s.job.ciphertext);
    if (!decoded) throw std::runtime_error("base64");
    sha256(s.parts);
    gcmOpen(s, *decoded);
    floor += seconds(Clock::now() - floorStart);
    benchmark::DoNotOptimize(decoded->data());
  }
  // A ratio of the summed times, so longer iterations weigh more: 30 ms in full over a floor of 20
  // ms gives 1.5.
  state.counters["vs_floor"] = full / floor;
  // Counts document bytes, not the longer base64 text.
  state.SetBytesProcessed(state.iterations() * state.range(0) * (std::int64_t{1} << 20));
}

// Manual time makes the library use only what SetIterationTime reports; otherwise the floor's work
// in the same loop would be counted too.
BENCHMARK(verifyAndDecrypt)->Arg(1)->Arg(16)->Arg(48)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
