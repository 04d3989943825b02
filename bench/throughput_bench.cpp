// Small save-only jobs through the whole loop: the local cloud seals and
// sends each one, the worker binary verifies, decrypts, saves and
// acknowledges it. The figure is jobs per second over a floor measured in
// this process in the same run: the work of a job no implementation can
// skip (one RSA-OAEP decryption with a key the size of the worker's, one
// ECDSA P-256 verification, one scratch file written, overwritten, flushed
// and removed on the worker's file system). The cloud seals as it sends, so
// its share is measured beside: the time its sends took, its processor
// time, and sealing alone timed here with the cloud's own code.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "devcloud/crypto.h"
#include "job_floor.h"
#include "paired_worker.h"
#include "proc_stats.h"

namespace {

using qm::bench::PairedWorker;
using Clock = std::chrono::steady_clock;
namespace json = boost::json;

constexpr std::size_t kDocumentBytes = 10 * 1024;
constexpr int kWarmUpJobs = 10;
constexpr auto kFloorTime = std::chrono::milliseconds(1500);
constexpr double kRatioTarget = 0.5;

int jobCount() {
  const char* set = std::getenv("QM_JOBS");
  const int count = set ? std::atoi(set) : 200;
  if (count < 1) throw std::runtime_error("QM_JOBS must be a positive number");
  return count;
}

// "2024-05-01T12:00:00.123Z", as the cloud stamps what it sends and receives.
double cloudSeconds(const json::value& stamp) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
  if (!stamp.is_string() ||
      std::sscanf(stamp.as_string().c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &y, &mo, &d, &h, &mi, &s, &ms) != 7) {
    throw std::runtime_error("unexpected time stamp " + json::serialize(stamp));
  }
  namespace chrono = std::chrono;
  const chrono::sys_days date = chrono::year_month_day{chrono::year{y}, chrono::month{static_cast<unsigned>(mo)},
                                                       chrono::day{static_cast<unsigned>(d)}};
  const auto at = date + chrono::hours{h} + chrono::minutes{mi} + chrono::seconds{s} + chrono::milliseconds{ms};
  return chrono::duration<double>(at.time_since_epoch()).count();
}

std::string workerPublicKey(const PairedWorker& worker) {
  const auto record = worker.request("GET", fmt::format("/workers/{}", worker.workerId()));
  return std::string(record.at("publicKey").as_string());
}

int keyBits(const std::string& publicKeyText) {
  auto der = qm::devcloud::base64Decode(publicKeyText);
  if (!der) throw std::runtime_error("the worker's public key is not base64");
  const auto* at = reinterpret_cast<const unsigned char*>(der->data());
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      d2i_PUBKEY(nullptr, &at, static_cast<long>(der->size())), EVP_PKEY_free);
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) throw std::runtime_error("the worker's key is not RSA");
  return EVP_PKEY_get_bits(key.get());
}

// The cloud's sealing of one job, as it seals on sending, timed alone.
double sealSecondsPerJob(const std::string& document, const std::string& publicKeyText, int count) {
  auto shopKey = qm::devcloud::generateKey(qm::devcloud::KeyKind::P256);
  if (!shopKey) throw std::runtime_error(shopKey.error().text());
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    if (!qm::devcloud::sealJob(document, publicKeyText, shopKey->get(), qm::devcloud::Tamper::None)) {
      throw std::runtime_error("sealing failed");
    }
  }
  return std::chrono::duration<double>(Clock::now() - start).count() / count;
}

struct Run {
  int jobs = 0;
  double firstSent = 0;  // cloud clock, seconds
  double lastSent = 0;
  double lastAck = 0;
  double cloudCpu = 0;
  double workerCpu = 0;
  [[nodiscard]] double window() const { return lastAck - firstSent; }
};

// Sends count jobs named prefix-N, as fast as the cloud takes them, and
// waits for every acknowledgement. Throws when any job fails.
Run sendJobs(PairedWorker& worker, const std::string& documentPath, const std::string& prefix, int count) {
  const std::string byWorker = fmt::format("workerId={}", worker.workerId());
  std::int64_t since = 0;
  const auto earlier = worker.request("GET", "/messages?" + byWorker);
  for (const auto& message : earlier.at("messages").as_array()) {
    since = message.at("seq").as_int64();
  }
  const qm::e2e::ProcView cloud(worker.cloud().pid());
  const qm::e2e::ProcView agent(worker.workerPid());
  const double cloudCpu = cloud.cpuSeconds();
  const double workerCpu = agent.cpuSeconds();

  // The worker logs each job on its standard error too: a pipe left full
  // would stop it, so it is read between requests.
  auto keepReading = [&] {
    if (std::string ended; !worker.running(ended)) throw std::runtime_error("the worker ended: " + ended);
  };
  for (int i = 1; i <= count; ++i) {
    keepReading();
    const std::string name = fmt::format("{}-{}", prefix, i);
    (void)worker.request("POST", "/jobs",
                         json::serialize(json::object{{"workerId", worker.workerId()},
                                                      {"file", documentPath},
                                                      {"savePath", PairedWorker::kSaveFolder},
                                                      {"saveName", name},
                                                      {"jobId", name}}));
  }

  int acked = 0;
  const auto giveUp = Clock::now() + std::chrono::minutes(5);
  while (acked < count) {
    if (Clock::now() > giveUp) throw std::runtime_error(fmt::format("{} of {} jobs acknowledged", acked, count));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    keepReading();
    const auto found = worker.request("GET", fmt::format("/messages?{}&type=jobResult&since={}", byWorker, since));
    for (const auto& message : found.at("messages").as_array()) {
      since = message.at("seq").as_int64();
      const json::value result = json::parse(message.at("text").as_string());
      if (!result.at("success").as_bool()) throw std::runtime_error("a job failed: " + json::serialize(result));
      ++acked;
    }
  }

  Run run{.jobs = count, .firstSent = 1e300, .lastSent = 0, .lastAck = 0,
          .cloudCpu = cloud.cpuSeconds() - cloudCpu, .workerCpu = agent.cpuSeconds() - workerCpu};
  const auto jobs = worker.request("GET", "/jobs?" + byWorker);
  for (const auto& job : jobs.at("jobs").as_array()) {
    if (!std::string_view(job.at("jobId").as_string()).starts_with(prefix + "-")) continue;
    run.firstSent = std::min(run.firstSent, cloudSeconds(job.at("sentAt")));
    run.lastSent = std::max(run.lastSent, cloudSeconds(job.at("sentAt")));
    run.lastAck = std::max(run.lastAck, cloudSeconds(job.at("result").at("at")));
  }
  return run;
}

// Every job's copy is in the save folder with the document's bytes.
void checkSaved(const PairedWorker& worker, const std::string& prefix, int count, const std::string& document) {
  int saved = 0;
  for (const auto& entry : std::filesystem::directory_iterator(worker.saveDir())) {
    if (!entry.path().filename().string().starts_with(prefix + "-")) continue;
    if (qm::e2e::readFile(entry.path()) != document) {
      throw std::runtime_error("a saved copy differs: " + entry.path().string());
    }
    ++saved;
  }
  if (saved != count) throw std::runtime_error(fmt::format("{} copies saved of {} jobs", saved, count));
}

void printTable(int bits, const qm::bench::JobFloor::Rate& before, const qm::bench::JobFloor::Rate& after,
                const Run& run, double sealSeconds) {
  const double floor = (before.perSecond + after.perSecond) / 2;
  const double jobsPerSecond = run.jobs / run.window();
  const double ratio = jobsPerSecond / floor;
  const double ms = 1e3;
  const auto part = [&](double qm::bench::JobFloor::Rate::*field) { return (before.*field + after.*field) / 2 * ms; };
  fmt::print("\nThroughput: {} save-only jobs of {} KiB, local cloud -> worker -> ack, loopback\n", run.jobs,
             kDocumentBytes / 1024);
  fmt::print("{:<44} {:>10}\n", "", "value");
  fmt::print("{:<44} {:>10.0f}  ({:.0f} before, {:.0f} after the jobs)\n", "floor: jobs/s", floor, before.perSecond,
             after.perSecond);
  fmt::print("{:<44} {:>10.3f}  (RSA-{} OAEP decryption)\n", "  of one floor, ms", part(&qm::bench::JobFloor::Rate::decrypt),
             bits);
  fmt::print("{:<44} {:>10.3f}  (ECDSA P-256 verification)\n", "", part(&qm::bench::JobFloor::Rate::verify));
  fmt::print("{:<44} {:>10.3f}  (scratch file: create, write, overwrite, fsync, unlink)\n", "",
             part(&qm::bench::JobFloor::Rate::scratch));
  fmt::print("{:<44} {:>10.0f}  ({} jobs in {:.0f} ms)\n", "jobs/s, cloud's first send to last ack",
             jobsPerSecond, run.jobs, run.window() * ms);
  fmt::print("{:<44} {:>10.3f}  target at least {:.1f}: {}\n", "ratio: jobs/s over floor jobs/s", ratio, kRatioTarget,
             ratio >= kRatioTarget ? "pass" : "MISS");
  fmt::print("{:<44} {:>10.3f}  (one floor: {:.3f} ms)\n", "worker CPU per job, ms", run.workerCpu / run.jobs * ms,
             ms / floor);
  fmt::print("{:<44} {:>10.3f}  (sealing alone, timed here: {:.3f} ms)\n", "cloud CPU per job, ms",
             run.cloudCpu / run.jobs * ms, sealSeconds * ms);
  fmt::print("{:<44} {:>10.0f}  (of the {:.0f} ms window)\n", "cloud's sends spanned, ms",
             (run.lastSent - run.firstSent) * ms, run.window() * ms);
  fmt::print("CPU times are clock ticks of /proc (10 ms); the window is the cloud's own millisecond stamps.\n");
}

int runBench() {
  const int count = jobCount();
  PairedWorker worker;
  const std::string publicKey = workerPublicKey(worker);
  const int bits = keyBits(publicKey);

  std::string document;
  auto random = qm::devcloud::randomBytes(kDocumentBytes);
  if (!random) throw std::runtime_error(random.error().text());
  document = std::move(*random);
  const std::string documentPath = worker.scratchDir() + "/document.bin";
  std::ofstream(documentPath, std::ios::binary) << document;
  const qm::bench::JobFloor floor(bits, kDocumentBytes, worker.scratchDir());

  // The first jobs map code and warm caches that every later job finds ready.
  (void)sendJobs(worker, documentPath, "warm", kWarmUpJobs);
  const auto floorBefore = floor.measure(kFloorTime);
  const Run run = sendJobs(worker, documentPath, "job", count);
  const auto floorAfter = floor.measure(kFloorTime);
  checkSaved(worker, "job", count, document);
  const double sealSeconds = sealSecondsPerJob(document, publicKey, count);

  printTable(bits, floorBefore, floorAfter, run, sealSeconds);
  return 0;
}

}  // namespace

int main() {
  try {
    return runBench();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "throughput_bench: %s\n", e.what());
    return 1;
  }
}
