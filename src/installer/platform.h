#pragma once

#include <string>
#include <string_view>

// What the installer needs from the desktop.
namespace qm::installer {

// A modal Yes/No question; false for No, and whenever it cannot be shown.
bool askYesNo(const std::string& title, const std::string& text);

// What joins the clean-up commands into one line for the system's shell.
std::string_view commandSeparator();

}  // namespace qm::installer
