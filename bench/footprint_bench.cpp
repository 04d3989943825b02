// The worker at rest: the optimised binary with no display, paired and
// connected to the local cloud, left idle. Its resident memory at the end
// and its processor time from the moment it was connected, against the
// targets; and what the resident memory is made of, so that a miss can be
// told apart as the worker's own memory or libraries' pages.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "paired_worker.h"
#include "proc_stats.h"

namespace {

using qm::bench::PairedWorker;
using qm::e2e::ProcView;

constexpr double kMiB = 1 << 20;
// Compared with VmRSS in MiB: 20 MiB is 20971520 bytes, and a reading exactly on the target
// passes.
constexpr double kRssTargetMiB = 20;
// Processor time over ten minutes; a shorter or longer idle scales it.
constexpr double kCpuTargetSeconds = 0.2;
constexpr double kCpuTargetPeriod = 600;
// Processor times come in clock ticks (10 ms); a reading equal to the
// target must not miss it by rounding.
constexpr double kTickSlack = 1e-6;
constexpr std::size_t kMappingsShown = 12;

// Unset gives 600 s, the period of the CPU target, so that target then applies unscaled. atoi
// yields 0 for text that doesn't start with a number, so "abc" is refused along with "0" and "-5".
int idleSeconds() {
  const char* set = std::getenv("QM_IDLE_SECONDS");
  const int seconds = set ? std::atoi(set) : 600;
  if (seconds < 1) throw std::runtime_error("QM_IDLE_SECONDS must be a positive number");
  return seconds;
}

double mib(std::int64_t bytes) { return static_cast<double>(bytes) / kMiB; }

const char* verdict(bool met) { return met ? "pass" : "MISS"; }

// The worker's connection as the cloud sees it: open, and how many pings
// it sent.
std::pair<bool, std::int64_t> connection(const PairedWorker& worker) {
  // Only an entry that is both this worker's and open counts, so a closed connection and one not
  // listed give the same answer, {false, 0}.
  const auto listed = worker.request("GET", "/connections");
  for (const auto& entry : listed.at("connections").as_array()) {
    if (entry.at("workerId").as_int64() == worker.workerId() && entry.at("open").as_bool()) {
      return {true, entry.at("pings").as_int64()};
    }
  }
  return {false, 0};
}

void idle(PairedWorker& worker, int seconds) {
  std::fprintf(stderr, "footprint_bench: the worker is connected; idling %d s\n", seconds);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::string ended;
  // Sleeps in steps of at most 5 s, so that a worker that ends early stops the run within one step
  // instead of after the whole idle time. The min keeps the last step from passing the deadline:
  // 12 s is slept as 5, 5 and 2.
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_until(std::min(until, std::chrono::steady_clock::now() + std::chrono::seconds(5)));
    if (!worker.running(ended)) throw std::runtime_error("the worker ended while idle: " + ended);
  }
}

// Shared libraries apart from the worker's own code and its own memory.
void printByKind(const std::vector<qm::e2e::MappedResidence>& mappings, const std::string& executable) {
  std::map<std::string, qm::e2e::MappedResidence> kinds;
  int libraries = 0;
  for (const auto& mapped : mappings) {
    // The second test catches versioned names such as libssl.so.3, which don't end in ".so".
    const bool library = mapped.name.ends_with(".so") || mapped.name.find(".so.") != std::string::npos;
    // A library that is mapped but has no page in memory is left out, as the heading's count is of
    // resident ones.
    if (library && mapped.rss > 0) ++libraries;
    // The order of the tests matters: the executable and the libraries are paths too, and would
    // fall under "other files" if the slash were tested first. A name without a leading slash,
    // such as [heap], keeps a row of its own.
    const std::string kind = mapped.name == executable      ? "the worker's executable"
                             : library                      ? "shared libraries"
                             : mapped.name.starts_with("/") ? "other files"
                                                            : mapped.name;
    auto& sum = kinds[kind];
    sum.rss += mapped.rss;
    sum.privateBytes += mapped.privateBytes;
    sum.sharedBytes += mapped.sharedBytes;
  }
  fmt::print("\nBy kind (smaps), MiB; {} shared libraries have resident pages\n", libraries);
  fmt::print("  {:>7} {:>8} {:>7}  {}\n", "Rss", "private", "shared", "kind");
  for (const auto& [kind, sum] : kinds) {
    if (sum.rss == 0) continue;
    fmt::print("  {:>7.2f} {:>8.2f} {:>7.2f}  {}\n", mib(sum.rss), mib(sum.privateBytes), mib(sum.sharedBytes), kind);
  }
}

void printBreakdown(const ProcView& proc, const std::string& executable) {
  const auto rollup = proc.rollup();
  // A field that the rollup lacks is shown as 0.00 and doesn't end the run.
  auto part = [&](const char* name) {
    const auto found = rollup.find(name);
    return found == rollup.end() ? 0.0 : mib(found->second);
  };
  fmt::print("\nWhat the resident memory is made of (smaps_rollup), MiB\n");
  fmt::print("  Rss {:.2f} = Private_Clean {:.2f} + Private_Dirty {:.2f} + Shared_Clean {:.2f} + Shared_Dirty {:.2f}\n",
             part("Rss"), part("Private_Clean"), part("Private_Dirty"), part("Shared_Clean"), part("Shared_Dirty"));
  fmt::print("  Pss {:.2f}, Anonymous {:.2f}\n", part("Pss"), part("Anonymous"));

  printByKind(proc.residentByMapping(), executable);

  fmt::print("\nLargest resident mappings (smaps, by file), MiB\n");
  fmt::print("  {:>7} {:>8} {:>7}  {}\n", "Rss", "private", "shared", "mapping");
  std::size_t shown = 0;
  // Rows come in the order residentByMapping gives them; nothing is sorted here. It is called
  // afresh, so these figures are a slightly later reading than the sums by kind.
  for (const auto& mapped : proc.residentByMapping()) {
    // The count is compared before it is raised, so twelve rows are printed and the thirteenth
    // ends the loop.
    if (shown++ == kMappingsShown) break;
    fmt::print("  {:>7.2f} {:>8.2f} {:>7.2f}  {}\n", mib(mapped.rss), mib(mapped.privateBytes),
               mib(mapped.sharedBytes), mapped.name);
  }
}

int runBench() {
  // Read before the worker is started, so that a bad setting fails at once.
  const int seconds = idleSeconds();
  PairedWorker worker;
  const ProcView proc(worker.workerPid());
  // The baseline is taken once the worker is constructed. What it spent on starting and connecting
  // is thereby kept out of the idle figure and gets a row of its own.
  const double startCpu = proc.cpuSeconds();
  const std::int64_t connectedRss = proc.statusBytes("VmRSS");
  const std::int64_t pingsBefore = connection(worker).second;

  idle(worker, seconds);

  // cpuSeconds is a running total, so the idle share is the difference of two readings.
  const double idleCpu = proc.cpuSeconds() - startCpu;
  const std::int64_t rss = proc.statusBytes("VmRSS");
  const std::int64_t hwm = proc.statusBytes("VmHWM");
  const auto [open, pings] = connection(worker);
  // Figures from a worker that lost its connection wouldn't describe the connected state, so none
  // are printed.
  if (!open) throw std::runtime_error("the worker's connection closed while idle");
  // An idle time of 60 s gives 0.2 * 60 / 600 = 0.02 s, which is just two clock ticks; short runs
  // therefore judge the CPU target coarsely.
  const double cpuTarget = kCpuTargetSeconds * seconds / kCpuTargetPeriod;

  fmt::print("\nFootprint: idle worker (optimised, no display), connected to the local cloud on loopback\n");
  fmt::print("{:<40} {:>10} {:>10} {:>6}\n", "", "measured", "target", "");
  fmt::print("{:<40} {:>10.2f} {:>10.2f} {:>6}\n", "VmRSS at the end, MiB", mib(rss), kRssTargetMiB,
             verdict(mib(rss) <= kRssTargetMiB));
  // The peak covers start-up as well as the idle time, so it has no target and no verdict.
  fmt::print("{:<40} {:>10.2f} {:>10} {:>6}\n", "VmHWM (peak since start), MiB", mib(hwm), "", "");
  fmt::print("{:<40} {:>10.2f} {:>10} {:>6}\n", "VmRSS when connected, MiB", mib(connectedRss), "", "");
  fmt::print("{:<40} {:>10.3f} {:>10.3f} {:>6}\n", fmt::format("CPU s while idle ({} s)", seconds), idleCpu,
             cpuTarget, verdict(idleCpu <= cpuTarget + kTickSlack));
  fmt::print("{:<40} {:>10.3f} {:>10} {:>6}\n", "CPU s from start to connected", startCpu, "", "");
  fmt::print("{:<40} {:>10} {:>10} {:>6}\n", "threads", proc.statusNumber("Threads"), "", "");
  fmt::print("{:<40} {:>10} {:>10} {:>6}\n", "pings sent while idle", pings - pingsBefore, "", "");
  fmt::print("CPU times are clock ticks of /proc (10 ms); the CPU target is {} s per {} s, scaled to the idle time.\n",
             kCpuTargetSeconds, kCpuTargetPeriod);
  // The link under /proc gives the executable's full path, which printByKind compares with the
  // mapping names for equality. The worker must still be running here, both for the link and for
  // the smaps readings.
  printBreakdown(proc, std::filesystem::read_symlink(fmt::format("/proc/{}/exe", worker.workerPid())).string());
  // A MISS is only printed and doesn't change the exit status; main returns 1 just for an
  // exception.
  return 0;
}

}  // namespace

int main() {
  try {
    return runBench();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "footprint_bench: %s\n", e.what());
    return 1;
  }
}
