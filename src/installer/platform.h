#pragma once

#include <string>

// What the installer needs from the desktop.
namespace qm::installer {

// A modal Yes/No question; false for No, and whenever it cannot be shown.
bool askYesNo(const std::string& title, const std::string& text);

}  // namespace qm::installer
