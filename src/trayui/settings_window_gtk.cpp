#include "trayui/settings_window_gtk.h"

#include <cmath>
#include <utility>

#include "base/files.h"
#include "base/log.h"
#include "config/config.h"
#include "trayui/page.h"
#include "trayui/page_bootstrap.h"
#include "trayui/settings_window.h"
#include "trayui/tray_gtk.h"

namespace qm::trayui::window {
namespace {

std::string dataDirectory() {
  auto dir = config::Dir();
  return files::join(dir ? *dir : files::tempDir(), "webview2");
}

// One web context for the process, keeping the page's data in our folder.
WebKitWebContext* webContext() {
  static WebKitWebContext* const context = [] {
    const std::string dir = dataDirectory();
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", dir.c_str(), "base-cache-directory", dir.c_str(), nullptr);
    WebKitWebContext* made = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    // The page's process runs confined (bubblewrap, seccomp), away from the
    // user's files and session bus; it must be set before that process starts.
    webkit_web_context_set_sandbox_enabled(made, TRUE);
    return made;
  }();
  return context;
}

// The rounded outline as X shape rows: without a compositor no transparency
// is available, so the corners are cut out of the window itself.
cairo_region_t* roundedRegion(int width, int height, int radius) {
  cairo_region_t* region = cairo_region_create();
  const cairo_rectangle_int_t middle{0, radius, width, height - 2 * radius};
  cairo_region_union_rectangle(region, &middle);
  for (int y = 0; y < radius; ++y) {
    const double dy = radius - (y + 0.5);
    const int inset = static_cast<int>(std::lround(radius - std::sqrt(radius * radius - dy * dy)));
    const cairo_rectangle_int_t top{inset, y, width - 2 * inset, 1};
    const cairo_rectangle_int_t bottom{inset, height - 1 - y, width - 2 * inset, 1};
    cairo_region_union_rectangle(region, &top);
    cairo_region_union_rectangle(region, &bottom);
  }
  return region;
}

void onRealize(GtkWidget* widget, gpointer) {
  cairo_region_t* region =
      roundedRegion(gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget), kCornerRadius);
  gtk_widget_shape_combine_region(widget, region);
  cairo_region_destroy(region);
}

gboolean onContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
  return TRUE;
}

void onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
  log::print("settings window: the web view's process ended (reason {})", static_cast<int>(reason));
}

gboolean runTask(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void deleteTask(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// The window of the process; never freed, since the bridge keeps its host.
SettingsWindow* current = nullptr;

}  // namespace

SettingsWindow::SettingsWindow(const Callbacks& callbacks, Bridge& bridge)
    : bindings_(BindingContext{
          .callbacks = callbacks,
          .bridge = &bridge,
          .window = {.closeWindow = [this] { hide(); },
                     .startDrag = [this](std::function<void()> done) { beginDrag(std::move(done)); },
                     .openLogFolder = openLogFolder},
          .startTask = startOnNewThread,
      }),
      window_(GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL))) {
  gtk_window_set_title(window_, "Quillmark Worker");
  gtk_window_set_decorated(window_, FALSE);
  gtk_window_set_default_size(window_, kWidth, kHeight);
  gtk_window_set_resizable(window_, FALSE);
  gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  gtk_window_set_focus_on_map(window_, FALSE);
  if (GdkPixbuf* icon = tray::loadEmbeddedIcon()) {
    gtk_window_set_icon(window_, icon);
    g_object_unref(icon);
  }
  gtk_widget_add_events(GTK_WIDGET(window_), GDK_POINTER_MOTION_MASK | GDK_BUTTON_RELEASE_MASK);
  g_signal_connect_after(window_, "realize", G_CALLBACK(onRealize), nullptr);
  g_signal_connect(window_, "motion-notify-event", G_CALLBACK(onMotion), this);
  g_signal_connect(window_, "button-release-event", G_CALLBACK(onButtonRelease), this);
  g_signal_connect(window_, "grab-broken-event", G_CALLBACK(onGrabBroken), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(onDestroy), this);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", webContext(), "settings", settings,
                                       "user-content-manager", content, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  gtk_widget_set_size_request(GTK_WIDGET(view_), kWidth, kHeight);
  g_signal_connect(view_, "context-menu", G_CALLBACK(onContextMenu), nullptr);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(onDecidePolicy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(onLoadChanged), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), nullptr);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
  gtk_widget_realize(GTK_WIDGET(window_));
}

SettingsWindow::~SettingsWindow() {
  if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
}

std::unique_ptr<SettingsWindow> SettingsWindow::create(const Callbacks& callbacks, Bridge& bridge,
                                                       std::string_view html) {
  std::unique_ptr<SettingsWindow> w(new SettingsWindow(callbacks, bridge));
  // Recorded before the page loads, so that a dialog opened from the page
  // already finds its owner.
  bridge.setWindow(w.get(), reinterpret_cast<WindowHandleValue>(w->window_));
  w->bind();
  w->load(html);
  bridge.pushCurrentState(*w);
  return w;
}

void SettingsWindow::bind() {
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view_);
  const std::string signal = "script-message-received::" + std::string(kMessageHandler);
  g_signal_connect(content, signal.c_str(), G_CALLBACK(onMessage), this);
  webkit_user_content_manager_register_script_message_handler(content, std::string(kMessageHandler).c_str());
  WebKitUserScript* script =
      webkit_user_script_new(pageBootstrapScript(webKitChannel()).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

void SettingsWindow::load(std::string_view html) {
  expectOwnLoad_ = true;
  webkit_web_view_load_html(view_, std::string(html).c_str(), kPageUri);
}

void SettingsWindow::post(std::function<void()> task) {
  // Idle sources of one priority run in the order they were added; adding
  // one is thread-safe and wakes the loop.
  g_idle_add_full(G_PRIORITY_DEFAULT, runTask, new std::function<void()>(std::move(task)), deleteTask);
}

void SettingsWindow::evalScript(const std::string& script) {
  if (!view_) return;
  if (!finished_) {
    heldScripts_.push_back(script);
    return;
  }
  if (!ours_) return;
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void SettingsWindow::show() {
  if (!window_) return;
  gtk_widget_show(GTK_WIDGET(window_));
  gtk_window_present(window_);
}

void SettingsWindow::hide() {
  if (window_) gtk_widget_hide(GTK_WIDGET(window_));
}

bool SettingsWindow::showsOurPage() const {
  return view_ && ours_ && g_strcmp0(webkit_web_view_get_uri(view_), kPageUri) == 0;
}

// The window follows the pointer under a grab of our own: moving through the
// window manager would need one, and a small print box may run without.
void SettingsWindow::beginDrag(std::function<void()> done) {
  GdkWindow* surface = window_ ? gtk_widget_get_window(GTK_WIDGET(window_)) : nullptr;
  if (!surface || drag_) return done();
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(surface));
  GdkDevice* pointer = gdk_seat_get_pointer(seat);
  if (gdk_seat_grab(seat, surface, GDK_SEAT_CAPABILITY_ALL_POINTING, FALSE, nullptr, nullptr, nullptr, nullptr) !=
      GDK_GRAB_SUCCESS) {
    return done();
  }
  // Asked after the grab, so a release cannot slip in between unseen.
  GdkModifierType state{};
  gdk_device_get_state(pointer, surface, nullptr, &state);
  if ((state & GDK_BUTTON1_MASK) == 0) {
    gdk_seat_ungrab(seat);
    return done();
  }
  int pointerX = 0;
  int pointerY = 0;
  gdk_device_get_position(pointer, nullptr, &pointerX, &pointerY);
  int windowX = 0;
  int windowY = 0;
  gtk_window_get_position(window_, &windowX, &windowY);
  drag_ = Drag{.offsetX = pointerX - windowX, .offsetY = pointerY - windowY, .done = std::move(done)};
}

void SettingsWindow::endDrag() {
  if (!drag_) return;
  if (GdkWindow* surface = window_ ? gtk_widget_get_window(GTK_WIDGET(window_)) : nullptr) {
    gdk_seat_ungrab(gdk_display_get_default_seat(gdk_window_get_display(surface)));
  }
  auto done = std::move(drag_->done);
  drag_.reset();
  done();
}

gboolean SettingsWindow::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                        WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<SettingsWindow*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (self->expectOwnLoad_ && g_strcmp0(uri, kPageUri) == 0) {
      self->expectOwnLoad_ = false;
      self->ownLoadApproved_ = true;
      webkit_policy_decision_use(decision);
      return TRUE;
    }
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void SettingsWindow::onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<SettingsWindow*>(data);
  if (event == WEBKIT_LOAD_COMMITTED) {
    self->ours_ = std::exchange(self->ownLoadApproved_, false);
    self->finished_ = false;
  } else if (event == WEBKIT_LOAD_FINISHED) {
    self->finished_ = true;
    auto held = std::exchange(self->heldScripts_, {});
    for (const auto& script : held) self->evalScript(script);
  }
}

void SettingsWindow::onMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* self = static_cast<SettingsWindow*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!self->showsOurPage() || !jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  receivePageCall(*self, self->bindings_, text);
  g_free(text);
}

gboolean SettingsWindow::onMotion(GtkWidget*, GdkEventMotion* event, gpointer data) {
  auto* self = static_cast<SettingsWindow*>(data);
  if (!self->drag_) return FALSE;
  gtk_window_move(self->window_, static_cast<int>(event->x_root) - self->drag_->offsetX,
                  static_cast<int>(event->y_root) - self->drag_->offsetY);
  return TRUE;
}

gboolean SettingsWindow::onButtonRelease(GtkWidget*, GdkEventButton*, gpointer data) {
  auto* self = static_cast<SettingsWindow*>(data);
  if (!self->drag_) return FALSE;
  self->endDrag();
  return TRUE;
}

gboolean SettingsWindow::onGrabBroken(GtkWidget*, GdkEventGrabBroken*, gpointer data) {
  static_cast<SettingsWindow*>(data)->endDrag();
  return FALSE;
}

void SettingsWindow::onDestroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<SettingsWindow*>(data);
  self->endDrag();
  g_signal_handlers_disconnect_by_data(self->view_, self);
  g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(self->view_), self);
  self->window_ = nullptr;
  self->view_ = nullptr;
  self->heldScripts_.clear();
}

void createSettingsWindow(const Callbacks& callbacks, Bridge& bridge, const std::function<void()>& ready) {
  current = SettingsWindow::create(callbacks, bridge, settingsPageHtml()).release();
  ready();
}

void showSettingsWindow() {
  if (current) current->show();
}

GtkWindow* settingsGtkWindow() { return current ? current->gtkWindow() : nullptr; }

}  // namespace qm::trayui::window
