#pragma once

#include <boost/json/value.hpp>

#include <string>
#include <vector>

#include "cloud_process.h"

namespace qm::e2e {

// The local cloud process, its admin answers checked by the calling test.
class DevCloud : public CloudProcess {
 public:
  using CloudProcess::CloudProcess;

  // `quillmark-devcloud admin COMMAND ARGS...`; its JSON answer. A status
  // other than expectedStatus fails the calling test.
  boost::json::value admin(const std::vector<std::string>& args, int expectedStatus = 0);
};

}  // namespace qm::e2e
