#pragma once

#include <boost/json/value.hpp>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cloud_fixture.h"

namespace qm::e2e {

// A worker paired by key with the local cloud, with a download folder
// "Invoices", printing on the private CUPS.
class CloudRoad : public CloudTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the worker with a pairing key and waits for its first report.
  std::unique_ptr<WorkerProcess> startPaired(const std::string& extraMembers = {},
                                             std::map<std::string, std::string> extraEnv = {});
  // Sends a document as a job and waits for its acknowledgement.
  boost::json::value sendJob(const std::string& pdf, const std::string& printer, std::vector<std::string> extra = {});

  // A stand-in `lp` first on the worker's PATH that never finishes, so a
  // print stays in progress; the environment to start the worker with.
  std::map<std::string, std::string> holdPrintsOpen();
  [[nodiscard]] bool printHeldOpen() const;
  // Ends the stand-in's process, if it runs.
  void endHeldPrint() const;

  std::string documentDir_;
  std::string workerId_;

 private:
  [[nodiscard]] std::string lpStarted() const { return home.root() + "/lp-started"; }
};

// The user's own default for the driverless queue is set before the worker
// starts; print profiles must leave it as it was.
class ProfileRoad : public CloudRoad {
 protected:
  void SetUp() override;

  std::string before_;
};

// A print profile (A4, two-sided) for the driverless queue, as config.json
// members.
std::string duplexA4Profile();

}  // namespace qm::e2e
