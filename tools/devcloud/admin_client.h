#pragma once

#include <string>
#include <vector>

#include "base/result.h"

// The client side of the admin interface, for the command line and tests.
namespace qm::devcloud {

struct AdminReply {
  long status = 0;
  std::string body;
};

// One request to either port of the local cloud at baseUrl
// ("http://127.0.0.1:PORT"); any address other than loopback is refused, and
// no proxy is used.
Result<AdminReply> loopbackRequest(const std::string& baseUrl, const std::string& method, const std::string& path,
                                const std::string& body = {});

// The "admin" command: args are what follows "admin" on the command line.
// Prints the answer's JSON; returns the process exit status.
int adminMain(const std::vector<std::string>& args);

}  // namespace qm::devcloud
