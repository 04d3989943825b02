#pragma once

// A window for tests of the flows that talk to the page: it runs every
// posted call at once and keeps the scripts it was given.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "trayui/page_host.h"

namespace qm::trayui::test {

class RecordingPage : public PageHost {
 public:
  void post(std::function<void()> task) override { task(); }
  void evalScript(const std::string& script) override {
    std::lock_guard lock(mu_);
    scripts_.push_back(script);
  }
  std::vector<std::string> scripts() const {
    std::lock_guard lock(mu_);
    return scripts_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> scripts_;
};

}  // namespace qm::trayui::test
