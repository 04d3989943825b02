#pragma once

#include <functional>
#include <string>

namespace qm::trayui {

// The web view as the bridge sees it.
class PageHost {
 public:
  virtual ~PageHost() = default;
  // Queues a task for the window's thread; returns at once. Tasks run one at
  // a time, in the order queued.
  virtual void post(std::function<void()> task) = 0;
  // Window's thread only: evaluates script in the page; errors are ignored.
  virtual void evalScript(const std::string& script) = 0;
};

}  // namespace qm::trayui
