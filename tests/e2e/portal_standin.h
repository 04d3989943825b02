#pragma once

#include <memory>
#include <string>
#include <vector>

// The desktop portal's file chooser as a stand-in on this process's session
// bus (org.freedesktop.portal.Desktop): every OpenFile is answered at once,
// as a user choosing one folder would, and what was asked is kept. A program
// using GTK's native chooser with GTK_USE_PORTAL=1 talks to it.
namespace qm::e2e {

class PortalStandIn {
 public:
  struct Request {
    std::string title;
    bool directory = false;
  };

  // Throws std::runtime_error when the name cannot be taken.
  explicit PortalStandIn(std::string answer);
  ~PortalStandIn();
  PortalStandIn(const PortalStandIn&) = delete;
  PortalStandIn& operator=(const PortalStandIn&) = delete;

  [[nodiscard]] std::vector<Request> requests() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qm::e2e
