#pragma once

#include <sys/types.h>

#include <boost/json/value.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "cloud_process.h"
#include "worker_process.h"

namespace qm::bench {

// The optimised worker binary in a home of its own with no display, paired
// by key with the local cloud on free loopback ports, connected and done
// with its first printers report. Its one download folder is kSaveFolder.
// Throws when any of that fails.
class PairedWorker {
 public:
  static constexpr const char* kSaveFolder = "Invoices";

  PairedWorker();

  [[nodiscard]] const e2e::CloudProcess& cloud() const { return cloud_; }
  [[nodiscard]] pid_t workerPid() const { return worker_->pid(); }
  [[nodiscard]] std::int64_t workerId() const { return workerId_; }
  // Where the worker saves into kSaveFolder.
  [[nodiscard]] std::string saveDir() const { return home_.root() + "/home/" + kSaveFolder; }
  // A folder of the bench's own beside the worker's home.
  [[nodiscard]] std::string scratchDir() const { return home_.root() + "/tmp"; }
  // True while the worker runs; its standard error otherwise.
  [[nodiscard]] bool running(std::string& ended);

  // One request straight to the admin port, without a process per request;
  // its JSON answer. Throws on a failure or a status other than 2xx.
  [[nodiscard]] boost::json::value request(const std::string& method, const std::string& path,
                                           const std::string& body = {}) const;

 private:
  e2e::CloudProcess cloud_;
  e2e::TempHome home_;
  std::unique_ptr<e2e::WorkerProcess> worker_;
  std::int64_t workerId_ = 0;
};

}  // namespace qm::bench
