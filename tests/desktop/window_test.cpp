/*
 * Runs the settings window on a real X server with a real WebKit page and checks its shape, host
 * calls, pushes, refused navigation, dragging, closing and sandbox. Most tests use the fixture,
 * which holds the bridge and the window; a test runs script in the page or drives the pointer,
 * then compares the page's record, GTK's state and the server's own view. GTK and WebKit answer
 * through the main loop, so the waits go through pumpUntil and not a plain sleep. The window must
 * be destroyed and its tasks drained before the host is freed.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "desktop/x_desktop.h"
#include "trayui/page.h"
#include "trayui/settings_window.h"
#include "trayui/settings_window_gtk.h"
#include "window_harness.h"

namespace qm::trayui::test {
namespace {

namespace json = boost::json;
using qm::test::XDesktop;
using window::SettingsWindow;

class SettingsWindowTest : public ::testing::Test {
 protected:
  void open(const Callbacks& callbacks = {}) {
    window_ = SettingsWindow::create(callbacks, bridge_, recordingPageHtml());
    ASSERT_TRUE(pumpUntil([&] { return window_->pageReady(); }));
  }

  // Until the X server has mapped the window.
  void showAndWait() {
    bool mapped = false;
    // Connected before show() so that the event cannot be missed. The handler writes to a local
    // through a raw pointer, so it has to be disconnected before this method returns. Returning
    // FALSE lets other handlers see the event too.
    const gulong handler =
        g_signal_connect(widget(), "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer flag) {
                           *static_cast<bool*>(flag) = true;
                           return FALSE;
                         }),
                         &mapped);
    window_->show();
    EXPECT_TRUE(pumpUntil([&] { return mapped; }));
    g_signal_handler_disconnect(widget(), handler);
  }

  // Destroyed and its posted tasks run before the host goes away; in the
  // worker the host is never freed.
  void TearDown() override {
    // window_ is null when a test stopped before creating it, and gtkWindow() is null once the
    // system has closed the window; both cases skip the destroy.
    if (window_ && window_->gtkWindow()) gtk_widget_destroy(widget());
    drain();
    window_.reset();
  }

  GtkWidget* widget() { return GTK_WIDGET(window_->gtkWindow()); }
  WebKitWebView* view() { return window_->webView(); }
  json::value page(const std::string& body) { return inPage(view(), body); }

  // Root window coordinates, the same ones in which the drag test moves the pointer.
  std::pair<int, int> origin() {
    int x = 0, y = 0;
    gdk_window_get_origin(gtk_widget_get_window(widget()), &x, &y);
    return {x, y};
  }

  // A fixed start time, so the page must receive exactly 1700000000123 in setUptimeStart.
  Bridge bridge_{std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123))};
  // Declared after bridge_, so even without the reset in TearDown it would be destroyed first.
  std::unique_ptr<SettingsWindow> window_;
};

TEST_F(SettingsWindowTest, startsHiddenAndRecordedAndShowsAsAFixedBoxWithRoundedCorners) {
  open();
  EXPECT_EQ(bridge_.WindowHandle(), reinterpret_cast<WindowHandleValue>(window_->gtkWindow()));
  EXPECT_FALSE(gtk_widget_get_visible(widget()));
  EXPECT_FALSE(gtk_window_get_decorated(window_->gtkWindow()));
  EXPECT_FALSE(gtk_window_get_resizable(window_->gtkWindow()));
  EXPECT_STREQ(gtk_window_get_title(window_->gtkWindow()), "Quillmark Worker");

  struct Point {
    int x, y;
    bool inside;
  };
  // The four corner pixels, and points three pixels in from two of them, lie outside the outline.
  // The middle of each edge lies inside, so 339 and 519 are the last column and row: (336, 516) is
  // (339, 519) less three each way.
  const Point points[] = {{0, 0, false},  {3, 3, false},  {339, 0, false}, {0, 519, false},  {336, 516, false},
                          {12, 12, true}, {170, 0, true}, {0, 260, true},  {170, 519, true}, {339, 260, true}};
  // The second round shows that the outline survives a hide and a new show.
  for (int shown = 0; shown < 2; ++shown) {
    showAndWait();
    EXPECT_EQ(gdk_window_get_width(gtk_widget_get_window(widget())), window::kWidth);
    EXPECT_EQ(gdk_window_get_height(gtk_widget_get_window(widget())), window::kHeight);
    // GDK hands the outline to the server once the window is viewable.
    ASSERT_TRUE(pumpUntil([&] { return !shapeHolds(widget(), 0, 0); })) << "shown " << shown + 1 << " times";
    for (const auto& p : points) EXPECT_EQ(shapeHolds(widget(), p.x, p.y), p.inside) << p.x << "," << p.y;
    window_->hide();
  }
}

TEST_F(SettingsWindowTest, hostFunctionsExistBeforeThePageScriptRuns) {
  open();
  // The page notes this in its own script, so a binding added after loading would read as false
  // here.
  EXPECT_EQ(page("return seen.boundBeforePage;"), true);
}

TEST_F(SettingsWindowTest, callsSettleThePromisesAsThePageExpectsThem) {
  // Characters that break a string pasted carelessly into script: quotes, a backslash, a closing
  // script tag, the line separator U+2028 and a non-ASCII letter. The page must get them back
  // unchanged.
  const std::string hostile = "printer \"P\" \\ gone </script> \u2028 caf\u00e9: ";
  int setHidden = 0;
  open({.SetPrinterHidden = [&](const std::string& printer, bool) -> Status {
          ++setHidden;
          return fail(hostile + printer);
        },
        .GetDownloadPaths = []() -> Result<std::vector<Record>> {
          return std::vector<Record>{{{"name", "Invoices"}, {"path", "/srv/in"}}};
        }});
  struct Case {
    std::string expression;
    std::string expected;
  };
  // The first two cases fail on argument count and type before the hook runs, the third carries
  // the hook's own error, and the last two succeed. A call without a value settles with null, and
  // repair() does so although no OnRepair hook is set.
  for (const auto& c : {
           Case{"setPrinterHidden('P')",
                R"({"ok":false,"type":"string","error":"setPrinterHidden: want 2 arguments, got 1"})"},
           Case{"setPrinterHidden('P', 'yes')",
                R"({"ok":false,"type":"string","error":"setPrinterHidden: argument 2 is not a boolean"})"},
           Case{"setPrinterHidden('<P>', true)",
                json::serialize(json::value{{"ok", false}, {"type", "string"}, {"error", hostile + "<P>"}})},
           Case{"getDownloadPaths()", R"({"ok":true,"isArray":true,"value":[{"name":"Invoices","path":"/srv/in"}]})"},
           Case{"repair()", R"({"ok":true,"isArray":false,"value":null})"},
       }) {
    // Boost.JSON compares objects without regard to member order, so the order of keys in the
    // expected text is free.
    EXPECT_EQ(json::value(outcome(view(), c.expression)), json::parse(c.expected)) << c.expression;
  }
  EXPECT_EQ(setHidden, 1) << "only the well-formed call reached the hook";
}

TEST_F(SettingsWindowTest, printerSettingsReadOnATaskReachThePage) {
  open({.GetPrinterSettings = []() -> Result<std::vector<Record>> {
    return std::vector<Record>{{{"name", "P"}, {"hidden", false}, {"hasCustomProfile", true}}};
  }});
  // The promise only says that the read was accepted. The records come later in a separate call
  // that carries the same number, 9, hence the polling below.
  EXPECT_EQ(outcome(view(), "getPrinterSettings(9)").at("ok"), true);
  // An absent call makes find() give undefined; the fallback turns that into the null the poll
  // looks for.
  const std::string find = "return seen.calls.find(c => c[0] === 'setPrinterSettingsResult') || null;";
  ASSERT_TRUE(pumpUntil([&] { return !page(find).is_null(); }));
  EXPECT_EQ(page(find), json::parse(R"(["setPrinterSettingsResult", 9,
                                         [{"hasCustomProfile": true, "hidden": false, "name": "P"}], ""])"));
}

TEST_F(SettingsWindowTest, evaluationsPostedBeforeThePageFinishedLoadingArriveInOrder) {
  // Set before the window exists, so both values must appear among the opening calls and not as
  // pushes of their own.
  bridge_.setInitialWorkerName("front-desk");
  bridge_.SetStatus("Printing 3 jobs");
  window_ = SettingsWindow::create({}, bridge_, recordingPageHtml());
  // Pushed after creation but before the load has finished: it has to wait, and then arrive as the
  // ninth call after the eight that carry the initial state. That is why setShop appears twice,
  // first empty.
  bridge_.SetShopInfo("Demo \"Shop\"");
  // Guards the premise: had the page been ready already, the push above would not have tested the
  // waiting.
  ASSERT_FALSE(window_->pageReady());
  ASSERT_TRUE(pumpUntil([&] { return window_->pageReady(); }));
  ASSERT_TRUE(pumpUntil([&] { return page("return seen.calls.length;") == 9; }));
  EXPECT_EQ(page("return seen.calls;"), json::parse(R"([
    ["setHostname", "front-desk"], ["setStatus", "Printing 3 jobs"], ["setLastJob", ""], ["setShop", ""],
    ["setPrinters", [], []],
    ["setNetworkInfo", "", "", "", ""], ["setStats", 0, 0], ["setUptimeStart", 1700000000123],
    ["setShop", "Demo \"Shop\""]])"));
}

TEST_F(SettingsWindowTest, otherDocumentsAreRefusedAndOurPageKeepsWorking) {
  int repairs = 0;
  open({.OnRepair = [&] { ++repairs; }});
  // Connected after open(), so the load of our own page is not counted and the total must stay 0.
  int loadsStarted = 0;
  g_signal_connect(view(), "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer count) {
                     if (event == WEBKIT_LOAD_STARTED) ++*static_cast<int*>(count);
                   }),
                   &loadsStarted);
  // A value on the page's global object lives only as long as the document, so finding 42 at the
  // end proves that the page was never replaced.
  page("window.marker = 42; return null;");
  // A frame that posts a well-formed repair request. If it were accepted, repairs would run ahead
  // of expectedRepairs, which grows by one for each call made from our own page.
  const std::string postFromFrame =
      "<script>window.webkit.messageHandlers.quillmark.postMessage("
      "JSON.stringify({id: 1, method: 'repair', params: []}))</script>";
  int expectedRepairs = 0;
  for (const std::string& attempt : {
           std::string("location.href = 'about:blank'"),
           std::string("location.href = '") + window::kPageUri + "'",
           std::string("location.reload()"),
           std::string("window.open('about:blank')"),
           std::string("document.body.insertAdjacentHTML('beforeend', '<a id=away href=\"data:text/html,x\">x</a>');"
                       "document.getElementById('away').click()"),
           "const f = document.createElement('iframe'); f.srcdoc = \"" + postFromFrame +
               "\"; document.body.appendChild(f)",
       }) {
    page(attempt + "; return null;");
    // A full round trip after each attempt shows that the page still runs and that its calls still
    // reach the host.
    EXPECT_EQ(outcome(view(), "repair()").at("ok"), true) << attempt;
    EXPECT_EQ(repairs, ++expectedRepairs) << attempt;
  }
  // Loads started by the host's side are refused as well, even one for the page's own address.
  webkit_web_view_load_html(view(), "<p>not ours</p>", "about:blank");
  webkit_web_view_load_uri(view(), window::kPageUri);
  EXPECT_EQ(outcome(view(), "repair()").at("ok"), true);
  EXPECT_EQ(page("return window.marker;"), 42);
  EXPECT_EQ(repairs, expectedRepairs + 1);
  EXPECT_EQ(loadsStarted, 0);
  EXPECT_STREQ(webkit_web_view_get_uri(view()), window::kPageUri);
}

TEST_F(SettingsWindowTest, closeHidesAndShowBringsBackTheSamePage) {
  open();
  showAndWait();
  page("window.marker = 7; return null;");
  // closeWindow() only hides. The marker set above is still there after the next show, so the
  // document was kept.
  EXPECT_EQ(outcome(view(), "closeWindow()").at("ok"), true);
  EXPECT_FALSE(gtk_widget_get_visible(widget()));
  showAndWait();
  EXPECT_EQ(page("return window.marker;"), 7);
}

// The desktop moves the window: GTK itself where no window manager runs,
// else the window manager, as the compositor does on Wayland.
class SettingsWindowDrag : public SettingsWindowTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SettingsWindowDrag, movesTheWindowWithThePointerAndSettlesOnRelease) {
  std::unique_ptr<XDesktop> desktop;
  if (GetParam()) {
    // The window manager has to run before the window is created, so that it places and manages it
    // from the first map.
    desktop = std::make_unique<XDesktop>(xDisplay().name());
    ASSERT_NO_THROW(desktop->startWindowManager());
  }
  open();
  showAndWait();
  // Placed by the window manager, if any, before anything moves it.
  auto [x, y] = origin();
  // Done when two polls in a row read the same origin and, with a window manager, the window is in
  // its client list. x and y keep the last reading, and the drag below is measured from them.
  ASSERT_TRUE(pumpUntil([&] {
    const auto at = origin();
    const bool settled = at == std::pair(x, y);
    std::tie(x, y) = at;
    return settled && (!desktop || desktop->client("Quillmark Worker") != 0);
  }));
  EXPECT_EQ(outcome(view(), "startDrag()").at("ok"), true) << "with no button held it ends at once";
  EXPECT_EQ(origin(), std::pair(x, y));

  // Pressed inside the page, 170 right and 200 down from the window's corner. The page's own
  // handling of the press must start the drag; the test does not call startDrag() here.
  xDisplay().movePointer(x + 170, y + 200);
  xDisplay().pressButton();
  ASSERT_TRUE(pumpUntil([&] { return window_->dragging(); }));
  // The mover follows the pointer once it holds it, as the user's hand does.
  ASSERT_TRUE(pumpUntil([&] { return qm::test::pointerGrabbedByAnother(xDisplay().name()); }));
  // The window must move by as much as the pointer: from an origin of (100, 50) it ends at (160,
  // 90).
  xDisplay().movePointer(x + 170 + 60, y + 200 + 40);
  ASSERT_TRUE(pumpUntil([&] { return origin() == std::pair(x + 60, y + 40); })) << "at " << origin().first << ","
                                                                                  << origin().second;
  // The page counts a drag when it has ended, so 0 here and 1 after the release show that the end
  // is reported once and not early.
  EXPECT_EQ(page("return seen.drags;"), 0) << "still moving";
  xDisplay().releaseButton();
  ASSERT_TRUE(pumpUntil([&] { return page("return seen.drags;") == 1; }));
  EXPECT_FALSE(window_->dragging());
  EXPECT_EQ(origin(), std::pair(x + 60, y + 40));
}

INSTANTIATE_TEST_SUITE_P(Window, SettingsWindowDrag, ::testing::Bool(), [](const auto& param) {
  return std::string(param.param ? "byTheWindowManager" : "withoutAWindowManager");
});

// Under a compositor the corners are transparent pixels of a window with
// alpha, not cut out of an X shape: Wayland has no X shape.
TEST_F(SettingsWindowTest, underACompositorTheCornersAreTransparent) {
  XDesktop desktop(xDisplay().name());
  ASSERT_NO_THROW(desktop.startCompositor());
  GdkScreen* screen = gdk_screen_get_default();
  // GDK learns of the compositor through an X event, so the loop has to run. The window is created
  // after this, because the RGBA visual expected below has to be chosen at creation.
  ASSERT_TRUE(pumpUntil([&] { return gdk_screen_is_composited(screen) == TRUE; }));
  // The page's own rounded box makes the outline.
  window_ = SettingsWindow::create({}, bridge_, settingsPageHtml());
  ASSERT_TRUE(pumpUntil([&] { return window_->pageReady(); }));
  EXPECT_EQ(gtk_widget_get_visual(widget()), gdk_screen_get_rgba_visual(screen));
  showAndWait();
  // Opaque once the page is drawn.
  // Until the page is drawn: a new window's pixels are undefined until then.
  ASSERT_TRUE(pumpUntil([&] { return alphaAt(widget(), 170, 260) == 255 && alphaAt(widget(), 0, 0) == 0; }));
  struct Point {
    int x, y;
    bool opaque;
  };
  for (const auto& p : {Point{0, 0, false}, Point{2, 2, false}, Point{339, 0, false}, Point{0, 519, false},
                        Point{337, 517, false}, Point{12, 12, true}, Point{170, 0, true}, Point{0, 260, true},
                        Point{339, 260, true}, Point{170, 519, true}}) {
    // Only exactly 0 or 255 passes, so the points have to keep off the curve itself, where
    // smoothing gives values in between.
    EXPECT_EQ(alphaAt(widget(), p.x, p.y), p.opaque ? 255 : 0) << p.x << "," << p.y;
    // Holds for the transparent corners too, since an unshaped window reports its full extent.
    EXPECT_TRUE(shapeHolds(widget(), p.x, p.y)) << "no X shape: " << p.x << "," << p.y;
  }
}

TEST_F(SettingsWindowTest, aCloseFromTheSystemDestroysTheWindowAndLaterPushesDoNothing) {
  open();
  // Asks for a close as a window manager would. The request is handled from the main loop, so the
  // window is still there until it is pumped.
  gtk_window_close(window_->gtkWindow());
  ASSERT_TRUE(pumpUntil([&] { return window_->gtkWindow() == nullptr; }));
  EXPECT_EQ(window_->webView(), nullptr);
  EXPECT_FALSE(window_->pageReady());
  // With the window gone, a push and a show() must both be harmless; drain() runs whatever they
  // posted.
  bridge_.SetStatus("after the window");
  window_->show();
  drain();
  EXPECT_NE(bridge_.WindowHandle(), 0u) << "the record is kept";
}

// The web processes among this process's descendants (WebKit names them
// so; their names are cut to 15 characters).
std::vector<std::string> webProcesses() {
  // The first pass records name and parent of each process, the second climbs from each web
  // process towards this one. The sandbox puts other processes in between, so looking at direct
  // children would not do.
  std::map<std::string, std::string> parentOf;
  std::map<std::string, std::string> nameOf;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // Entries of /proc that are not processes have no stat file, and a process may end between
    // listing and reading.
    if (!std::getline(stat, line)) continue;
    // "pid (name) state ppid ...": the name may hold spaces and brackets.
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    // Skips the bracket and the space after it: "12 (a b) S 7 ..." leaves "S 7 ...", so state is S
    // and parent is 7.
    std::istringstream rest(line.substr(close + 2));
    std::string state, parent;
    rest >> state >> parent;
    const std::string pid = entry.path().filename();
    parentOf[pid] = parent;
    nameOf[pid] = line.substr(open + 1, close - open - 1);
  }
  const std::string self = std::to_string(::getpid());
  std::vector<std::string> found;
  for (const auto& [pid, name] : nameOf) {
    // WebKitWebProcess has 16 characters, so the kernel's name for it lacks the last one.
    if (name != "WebKitWebProces") continue;
    // An unknown pid reads as an empty string from the map, which ends the climb like pid 0 does.
    // The lookup may insert into parentOf, but the outer loop walks nameOf, which stays unchanged.
    for (std::string at = parentOf[pid]; !at.empty() && at != "0"; at = parentOf[at]) {
      if (at == self) {
        found.push_back(pid);
        break;
      }
    }
  }
  return found;
}

// The link's text identifies the namespace, so equal texts mean the same one. An unreadable link
// gives an empty string.
std::string mountNamespace(const std::string& pid) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/" + pid + "/ns/mnt", ec).string();
}

// WebKit's sandbox: the page's process runs in namespaces of its own
// (bubblewrap), where the user's files are not.
TEST_F(SettingsWindowTest, thePageRunsInAConfinedProcess) {
  open();
  const auto processes = webProcesses();
  ASSERT_FALSE(processes.empty());
  for (const auto& pid : processes) {
    // Checked first because an empty result would also differ from our own namespace and let the
    // next check pass for nothing.
    EXPECT_NE(mountNamespace(pid), "") << pid;
    EXPECT_NE(mountNamespace(pid), mountNamespace("self")) << pid;
  }
}

// The window the tray creates, with the real settings page. Once per process,
// like the worker's own.
TEST(SettingsWindowOfTheTray, showsTheStoredStateAndHidesAndShowsOnRequest) {
  // Never freed: the window made here is not destroyed by the test and may still use the bridge
  // when the process ends.
  static auto* bridge = new Bridge(std::chrono::system_clock::now());
  bridge->SetStatus("Connected to the shop");
  int ready = 0;
  window::createSettingsWindow({}, *bridge, [&] { ++ready; });
  // Nothing has pumped the loop yet, so the callback ran before createSettingsWindow() returned.
  EXPECT_EQ(ready, 1);
  auto* gtkWindow = reinterpret_cast<GtkWidget*>(bridge->WindowHandle());
  ASSERT_NE(gtkWindow, nullptr);
  EXPECT_FALSE(gtk_widget_get_visible(gtkWindow));
  // The web view is the window's direct child; there is no container in between.
  WebKitWebView* view = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(gtkWindow)));

  const std::string status = "return document.getElementById('statusText').textContent;";
  EXPECT_TRUE(pumpUntil([&] { return inPage(view, status) == "Connected to the shop"; }));
  window::showSettingsWindow(GDK_CURRENT_TIME);
  EXPECT_TRUE(pumpUntil([&] { return gtk_widget_get_mapped(gtkWindow); }));
  EXPECT_EQ(outcome(view, "closeWindow()").at("ok"), true);
  EXPECT_FALSE(gtk_widget_get_visible(gtkWindow));
  window::showSettingsWindow(GDK_CURRENT_TIME);
  // show marks the widget visible at once. Mapping takes the server's answer, which is why the
  // first show was polled.
  EXPECT_TRUE(gtk_widget_get_visible(gtkWindow));
  EXPECT_EQ(inPage(view, status), "Connected to the shop");
  // Needs XDG_CONFIG_HOME in the environment, as a path cannot be built from a null pointer.
  const auto webData = std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / "Quillmark/webview2";
  EXPECT_TRUE(std::filesystem::is_directory(webData)) << "the web view keeps its data beside ours";
}

}  // namespace
}  // namespace qm::trayui::test
