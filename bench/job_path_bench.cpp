// The worker's path for one job, from the raw text of its message to the
// written scratch file, against its floor: the work no implementation can
// skip (base64 decoding of the ciphertext, SHA-256 over the signed bytes,
// AES-GCM opening, one write of the document), each step timed alone on the
// same data in the same run. Counters: "vs_floor" is path time over floor
// time; "peak_vs_message" is how far resident memory rises above the idle
// footprint while a job is handled, over the size of its message. A table of
// both follows the benchmarks.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <malloc.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <stdexcept>

#include "base/base64.h"
#include "job_path.h"
#include "peak_memory.h"

namespace {

using qm::bench::SealedJob;
using Clock = std::chrono::steady_clock;

constexpr double kMiB = 1 << 20;
constexpr double kPathTarget = 1.5;
constexpr double kPeakTarget = 3;
constexpr std::int64_t kPeakTargetSize = 48;

struct Figures {
  std::size_t messageSize = 0;
  double vsFloor = 0;
  double peakVsMessage = 0;
};

// By document size in MiB, for the table at the end.
std::map<std::int64_t, Figures>& figures() {
  static std::map<std::int64_t, Figures> all;
  return all;
}

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Fresh pages the process has touched so far: on some virtual machines each
// costs tens of microseconds, and then they weigh more than the arithmetic.
double minorFaults() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_minflt);
}

void sha256(const qm::jobcrypto::test::Parts& parts) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!ctx || EVP_DigestInit_ex2(ctx.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), parts.encryptedKey.data(), parts.encryptedKey.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), parts.iv.data(), parts.iv.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), parts.ciphertext.data(), parts.ciphertext.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1) {
    throw std::runtime_error("SHA-256");
  }
  benchmark::DoNotOptimize(digest);
}

// In place, on the decoded ciphertext.
void gcmOpen(const SealedJob& job, std::string& sealed) {
  const int bodySize = static_cast<int>(sealed.size() - 16);
  auto* data = reinterpret_cast<unsigned char*>(sealed.data());
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int written = 0;
  int last = 0;
  if (!ctx ||
      EVP_DecryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), bytes(job.contentKey), bytes(job.parts.iv), nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, data + bodySize) != 1 ||
      EVP_DecryptUpdate(ctx.get(), data, &written, data, bodySize) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), data + bodySize, &last) != 1) {
    throw std::runtime_error("AES-GCM");
  }
}

void writeFile(const std::string& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("open " + path);
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error("write " + path);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) throw std::runtime_error("close " + path);
}

// The four steps of the floor, each timed alone, summed. Each step's result
// is the next one's input; the buffer is freed outside the timing, as the
// path's document is.
double floorSeconds(const SealedJob& job, const std::string& path) {
  auto start = Clock::now();
  auto decoded = qm::base64::decode(job.ciphertext);
  if (!decoded) throw std::runtime_error("base64");
  double total = seconds(Clock::now() - start);

  start = Clock::now();
  sha256(job.parts);
  total += seconds(Clock::now() - start);

  start = Clock::now();
  gcmOpen(job, *decoded);
  total += seconds(Clock::now() - start);

  start = Clock::now();
  writeFile(path, std::string_view(*decoded).substr(0, decoded->size() - 16));
  total += seconds(Clock::now() - start);
  return total;
}

struct Tally {
  double seconds = 0;
  double faults = 0;
};

void jobPath(benchmark::State& state) {
  const SealedJob& job = qm::bench::sealedJob(static_cast<std::size_t>(state.range(0)));
  const std::string scratch = qm::bench::scratchDir() + "/last-job.pdf";
  const std::string floorFile = qm::bench::scratchDir() + "/floor.pdf";
  Tally path;
  Tally floor;
  auto runPath = [&] {
    const double faults = minorFaults();
    const auto start = Clock::now();
    const std::string document = qm::bench::runJobPath(job.message, scratch);
    const double elapsed = seconds(Clock::now() - start);
    path.faults += minorFaults() - faults;
    path.seconds += elapsed;
    state.SetIterationTime(elapsed);
    benchmark::DoNotOptimize(document.data());
  };
  auto runFloor = [&] {
    const double faults = minorFaults();
    floor.seconds += floorSeconds(job, floorFile);
    floor.faults += minorFaults() - faults;
  };
  bool pathFirst = true;
  for (auto _ : state) {
    // Taking turns, so that neither side always meets the other's writes
    // still being flushed.
    if (pathFirst) {
      runPath();
      runFloor();
    } else {
      runFloor();
      runPath();
    }
    pathFirst = !pathFirst;
  }
  using benchmark::Counter;
  state.counters["floor_ms"] = Counter(floor.seconds * 1e3, Counter::kAvgIterations);
  state.counters["path_faults"] = Counter(path.faults, Counter::kAvgIterations);
  state.counters["floor_faults"] = Counter(floor.faults, Counter::kAvgIterations);
  state.counters["vs_floor"] = path.seconds / floor.seconds;
  state.SetBytesProcessed(state.iterations() * state.range(0) * (std::int64_t{1} << 20));
  Figures& kept = figures()[state.range(0)];
  kept.messageSize = job.message.size();
  kept.vsFloor = path.seconds / floor.seconds;
}

void peakMemory(benchmark::State& state) {
  const SealedJob& job = qm::bench::sealedJob(static_cast<std::size_t>(state.range(0)));
  const std::string scratch = qm::bench::scratchDir() + "/last-job.pdf";
  std::int64_t growth = 0;
  for (auto _ : state) {
    growth = qm::bench::peakGrowth([&] { benchmark::DoNotOptimize(qm::bench::runJobPath(job.message, scratch)); });
  }
  const double ratio = static_cast<double>(growth) / static_cast<double>(job.message.size());
  state.counters["peak_MiB"] = static_cast<double>(growth) / kMiB;
  state.counters["peak_vs_message"] = ratio;
  Figures& kept = figures()[state.range(0)];
  kept.messageSize = job.message.size();
  kept.peakVsMessage = ratio;
}

BENCHMARK(jobPath)->Arg(1)->Arg(16)->Arg(48)->UseManualTime()->MinTime(2)->Unit(benchmark::kMillisecond);
BENCHMARK(peakMemory)->Arg(1)->Arg(16)->Arg(48)->Iterations(1)->Unit(benchmark::kMillisecond);

std::string shown(double value) { return value > 0 ? fmt::format("{:.2f}", value) : "-"; }

void printFigures() {
  if (figures().empty()) return;
  fmt::print("\nJob path, raw message to written scratch file\n");
  fmt::print("{:>9} {:>10} {:>11} {:>20}\n", "document", "message", "path/floor", "(peak-idle)/message");
  for (const auto& [size, kept] : figures()) {
    fmt::print("{:>5} MiB {:>6.1f} MiB {:>11} {:>20}\n", size, static_cast<double>(kept.messageSize) / kMiB,
               shown(kept.vsFloor), shown(kept.peakVsMessage));
  }
  fmt::print("targets: path/floor <= {} at every size; (peak-idle)/message <= {} at {} MiB\n", kPathTarget,
             kPeakTarget, kPeakTargetSize);
}

}  // namespace

int main(int argc, char** argv) {
  // glibc raises its mmap threshold as large blocks are freed, and in a loop
  // this tight it would hand the floor's decoded buffer back already mapped
  // in. No job gets that: the worker's ciphertext lives in room made for the
  // largest message, a fresh mapping every time. Holding the threshold at
  // glibc's starting value gives both sides fresh memory.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  printFigures();
  return 0;
}
