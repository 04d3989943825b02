#pragma once

#include <string_view>

namespace qm::trayui {

// The settings page: one self-contained HTML document (UTF-8), compiled in
// from page/settings.html. A NUL follows the text, outside the view, so
// data() can be passed to C interfaces that want a string.
std::string_view settingsPageHtml();

}  // namespace qm::trayui
