#pragma once

#include <boost/json/object.hpp>

#include <functional>
#include <string>
#include <vector>

#include "base/result.h"

// The desktop side of the worker: the notification-area icon with its menu
// and the settings window showing the settings page. The page drives the
// agent only through these hooks; every one may be left empty.
namespace qm::trayui {

// A printer or folder row as the page receives it.
using Record = boost::json::object;

struct Callbacks {
  std::function<void()> OnReady{};    // on a task of its own once the window is ready
  std::function<void()> OnRepair{};   // tray "Pair Again…" and the page; may end the process
  std::function<void()> OnRestart{};  // tray "Restart" and the page; ends the process
  std::string Version{};
  std::function<Result<std::vector<Record>>()> GetPrinterSettings{};  // slow: on a task
  std::function<Status(const std::string& printer, bool hidden)> SetPrinterHidden{};
  std::function<void(const std::string& printer)> OpenPrinterProperties{};  // on a task
  std::function<Status(const std::string& printer)> ClearPrinterProperties{};
  std::function<bool()> GetAutoUpdate{};
  std::function<Status(bool enabled)> SetAutoUpdate{};
  std::function<void()> CheckForUpdates{};  // on a task
  std::function<void()> Scrub{};            // on a task
  std::function<void()> RequestStats{};     // on a task
  std::function<void()> OnConnectStore{};   // on a task
  std::function<Result<std::vector<Record>>()> GetDownloadPaths{};
  std::function<Status(const std::string& name, const std::string& path)> AddDownloadPath{};
  std::function<Status(const std::string& name)> RemoveDownloadPath{};
  std::function<void()> PickFolder{};  // on a task
  std::function<void()> Uninstall{};   // on a task
};

// Whether a graphical session can be opened; without one the worker runs
// with no tray and no window.
bool DesktopAvailable();

// Sets up the tray and the settings window and runs the window loop on the
// calling thread. Returns 1 at once when the tray cannot be set up, else the
// loop's exit code. Only the tray's "Quit" ends the loop.
int Run(Callbacks callbacks);

// Shows the settings window and brings it to the front; nothing when no
// window exists. Any thread.
void openSettingsWindow();

// Opens the data directory in the desktop's file manager, without waiting.
void openLogFolder();

// The desktop's own folder chooser, modal to the settings window, for a task
// that waits for the answer: the chosen folder, or empty text when the user
// cancels or no chooser can open (the log then says why). Never call it on
// the window's thread.
std::string pickFolder(const std::string& title);

}  // namespace qm::trayui
