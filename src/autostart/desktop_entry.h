#pragma once

#include <optional>
#include <string>
#include <string_view>

// The freedesktop.org Desktop Entry format, as far as the worker writes it:
// the autostart entry and the applications-menu entry.
namespace qm::desktop_entry {

// One program path as an Exec value: a quoted argument (inside the quotes
// '"', '`', '$' and '\' get a backslash, '%' is doubled because it starts a
// field code), then the string escapes every value gets ('\' → "\\",
// newline → "\n", tab → "\t", CR → "\r"), which the reader undoes first.
std::string execValue(std::string_view program);

// The program of an Exec value as execValue writes it (escapes undone), or
// nothing when the value is not one quoted argument of that form.
std::optional<std::string> execProgram(std::string_view value);

// Any other string value (Name, Path): the string escapes alone, and a
// leading space as "\s" so that it is kept.
std::string stringValue(std::string_view text);

// The value of key in the [Desktop Entry] group, still escaped as written;
// empty when missing.
std::string rawValue(std::string_view entryText, std::string_view key);

struct Entry {
  std::string exec{};     // an execValue
  std::string workDir{};  // empty: none
  std::string icon{};     // an icon theme's name; empty: none
  bool autostart = false;
};

// A complete application entry named "Quillmark Worker".
std::string text(const Entry& entry);

}  // namespace qm::desktop_entry
