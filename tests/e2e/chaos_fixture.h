#pragma once

#include <sys/types.h>

#include <boost/json/value.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cloud_road.h"

namespace qm::e2e {

// A run's size from the environment (QM_CHAOS_JOBS and alike), or fallback.
long sizeFromEnv(const char* name, long fallback);

// The seed of a run's random choices: QM_CHAOS_SEED, else a fixed one. The
// tests print it so that a failing run can be replayed.
std::uint64_t chaosSeed();

// A running process's resident memory and open descriptors, from /proc.
struct Footprint {
  long rssKiB = 0;
  long fds = 0;
};
Footprint footprint(pid_t pid);

// One WebSocket connection as the cloud recorded it; times in milliseconds
// since the epoch, closedMs 0 while open.
struct ConnectionRecord {
  std::int64_t id = 0;
  std::string state;
  std::int64_t openedMs = 0;
  std::int64_t closedMs = 0;
  std::optional<std::int64_t> closeCode;
};

// How often the virtual printer received each of these documents.
std::map<std::string, int> printedCounts(const std::set<std::string>& documents);

// A paired worker under misbehaviour of the cloud. Jobs save their document
// into "Invoices" under their job id, so that a second save of one delivery
// shows as "ID (2).pdf".
class ChaosRoad : public CloudRoad {
 protected:
  void TearDown() override;

  void startChaosWorker(const std::string& extraMembers = {}, std::map<std::string, std::string> extraEnv = {});
  // Drains the worker's standard error and fails the test when it has died.
  bool alive();
  std::vector<ConnectionRecord> connections();
  // Waits for the worker's printers report on a connection after seq since.
  bool reconnectedAfter(std::int64_t since);
  // Queues a job saving pdf as jobId (extra: more send-job options); the
  // cloud's answer.
  boost::json::value sendSaved(const std::string& jobId, const std::string& pdf,
                               const std::vector<std::string>& extra = {});
  // The job's last acknowledgement, null when none came in time.
  boost::json::value ackOf(const std::string& jobId, int timeoutSeconds = 90);
  // Saved copies per job id, each file's bytes.
  [[nodiscard]] std::map<std::string, std::vector<std::string>> savedCopies() const;
  [[nodiscard]] bool scratchLeft() const;

  std::unique_ptr<WorkerProcess> worker_;
};

}  // namespace qm::e2e
