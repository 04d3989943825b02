#pragma once

#include <chrono>
#include <cstdint>

#include "base/result.h"

namespace qm::wsclient {

// TCP keep-alive: after this long with nothing received, the system sends a
// probe every interval, and that many probes unanswered end the connection,
// so a peer that vanished is noticed even while nothing is being sent.
struct KeepAlive {
  std::chrono::seconds idle{30};
  std::chrono::seconds interval{10};
  int probes = 3;
};

// Turns keep-alive on for a connected TCP socket, given by its system handle.
Status enableKeepAlive(std::intptr_t socket, const KeepAlive& settings);

}  // namespace qm::wsclient
