#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// A desktop's tray for tests: a private session bus with a stand-in for the
// panel's StatusNotifierWatcher, and the host side that reads what registers
// there and clicks it. The process under test gets address() as its
// DBUS_SESSION_BUS_ADDRESS.
namespace qm::test {

// A notification item as a tray host sees it.
struct TrayItem {
  std::string service;  // bus name of its owner
  std::string path;     // its object path
  std::string title, iconName, iconThemePath, status;
  std::string menuPath;  // its com.canonical.dbusmenu object
};

// A top-level entry of an item's menu; separators carry no label.
struct TrayMenuEntry {
  std::int32_t id = 0;
  std::string label;
  bool separator = false;
};

class TrayBus {
 public:
  enum class Watcher { Running, Absent };
  // Starts dbus-daemon and, unless absent, the watcher; throws
  // std::runtime_error when either cannot start.
  explicit TrayBus(Watcher watcher = Watcher::Running);
  // The watcher alone, on the session bus this process was given (where the
  // test rig's keyring is). One such watcher per bus at a time: tests using
  // it must not run concurrently.
  static TrayBus onSessionBus();
  TrayBus(TrayBus&&) noexcept;
  // Stops the watcher and the bus.
  ~TrayBus();
  TrayBus(const TrayBus&) = delete;
  TrayBus& operator=(const TrayBus&) = delete;

  [[nodiscard]] const std::string& address() const;

  // Waits until the watcher has taken `count` registrations in all, then
  // reads the item of the last one. Nothing when they did not come in time.
  std::optional<TrayItem> waitForItem(int count, std::chrono::milliseconds within);

  // A text property of the item as it is now; empty when it cannot be read.
  std::string property(const TrayItem& item, const std::string& name);

  // The visible top-level entries, in order. Empty when it cannot be read.
  std::vector<TrayMenuEntry> menu(const TrayItem& item);

  // Sends "clicked" to the first visible entry with this label, as a host does
  // when the user picks it. False when there is none or the item did not answer.
  bool click(const TrayItem& item, const std::string& label);

  // Calls an item method taking the pointer position (Activate,
  // SecondaryActivate) as a host does for a click on the icon. Empty on
  // success, else the error's text.
  std::string callItem(const TrayItem& item, const std::string& method);

  // The watcher leaves the bus and comes back, as when the panel restarts;
  // its list of items starts empty again. False when it could not come back.
  bool restartWatcher();

 private:
  struct State;
  explicit TrayBus(std::string existingAddress);
  void startWatcher();
  std::unique_ptr<State> state_;
};

}  // namespace qm::test
