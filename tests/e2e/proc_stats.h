#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qm::e2e {

// Resident memory of the mappings of one file (or of [heap], [stack], and
// "[anonymous]" for mappings without a name), in bytes.
struct MappedResidence {
  std::string name{};
  std::int64_t rss = 0;
  std::int64_t privateBytes = 0;  // Private_Clean + Private_Dirty
  std::int64_t sharedBytes = 0;   // Shared_Clean + Shared_Dirty
};

// What /proc tells of one process (proc(5)). Readings of a process that is
// gone are -1, or empty.
class ProcView {
 public:
  static ProcView self() { return ProcView("/proc/self"); }
  explicit ProcView(pid_t pid) : ProcView("/proc/" + std::to_string(pid)) {}

  // A "Name:   1234 kB" line of status, in bytes.
  [[nodiscard]] std::int64_t statusBytes(std::string_view name) const;
  // A "Name:   12" line of status, as written.
  [[nodiscard]] std::int64_t statusNumber(std::string_view name) const;
  // Open file descriptors (entries of fd/).
  [[nodiscard]] int openFiles() const;
  // User and system time of all its threads so far (utime + stime of stat).
  [[nodiscard]] double cpuSeconds() const;
  // The "Name: N kB" lines of smaps_rollup, in bytes, by name.
  [[nodiscard]] std::map<std::string, std::int64_t> rollup() const;
  // The resident memory of smaps by what is mapped, largest first.
  [[nodiscard]] std::vector<MappedResidence> residentByMapping() const;
  // Whether the name of any mapping holds part ("libgtk-3.so").
  [[nodiscard]] bool maps(std::string_view part) const;

 private:
  explicit ProcView(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
};

}  // namespace qm::e2e
