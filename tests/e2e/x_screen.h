#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

// Reading a private X server the way a user looks at it: which windows are
// up, what colours they show, and a screenshot for people to look at.
namespace qm::e2e {

struct ScreenRect {
  int x = 0, y = 0, width = 0, height = 0;
};

// A shown top-level window of exactly this size, once there is one.
std::optional<ScreenRect> waitForWindow(const std::string& display, int width, int height,
                                        std::chrono::milliseconds within);

// Whether no shown top-level window of this size is up.
bool noWindowOfSize(const std::string& display, int width, int height);

// Whether some pixel of the area is within tolerance (per channel) of rgb
// (0xRRGGBB).
bool showsColour(const std::string& display, const ScreenRect& area, std::uint32_t rgb, int tolerance);

// Keys as a user types them, through XTest: each character of text (ASCII),
// or one named key ("Return", "Escape", "Tab", "Down", "ctrl+l").
void typeText(const std::string& display, const std::string& text);
void pressKey(const std::string& display, const std::string& key);

// The whole screen as a PNG file; false when it could not be taken.
bool screenshot(const std::string& display, const std::string& path);

// Where screenshots of the test run go: $QM_SCREENSHOT_DIR, created.
std::string screenshotPath(const std::string& name);

}  // namespace qm::e2e
