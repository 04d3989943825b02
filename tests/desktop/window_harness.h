#pragma once

// The settings window's tests drive the real window on the GTK loop of the
// test program, on the X server its main starts.

#include <boost/json/value.hpp>
#include <webkit2/webkit2.h>

#include <functional>
#include <string>

#include "e2e/x_display.h"

namespace qm::trayui::test {

e2e::XDisplay& xDisplay();

// Runs the GTK loop until done() holds. False when it never did: the bound
// only stops a hung test, it measures nothing.
bool pumpUntil(const std::function<bool()>& done);

// Runs what the loop has ready.
void drain();

// Runs body as the body of an async function in the page and returns its
// result passed through JSON.
boost::json::value inPage(WebKitWebView* view, const std::string& body);

// Awaits a page expression: {ok, value, isArray} when it resolves,
// {ok, type, error} when it rejects.
boost::json::object outcome(WebKitWebView* view, const std::string& expression);

// Whether the X bounding shape of a shown window holds the point.
bool shapeHolds(GtkWidget* window, int x, int y);

// The alpha of a shown window's own pixel (255 on a window without alpha),
// or -1 when it cannot be read.
int alphaAt(GtkWidget* window, int x, int y);

// A page that keeps every call the host makes in seen.calls and starts a
// drag on a mouse press.
std::string recordingPageHtml();

}  // namespace qm::trayui::test
