#pragma once

#include <string>
#include <string_view>

// What the installer needs from the desktop and from Unicode, one backend
// file each.
namespace qm::installer {

// A modal Yes/No question; false for No, and whenever it cannot be shown.
bool askYesNo(const std::string& title, const std::string& text);

// Equality of two UTF-8 texts under simple case folding; bytes that are not
// UTF-8 compare as themselves.
bool equalFold(std::string_view a, std::string_view b);

}  // namespace qm::installer
