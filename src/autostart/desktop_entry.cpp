#include "autostart/desktop_entry.h"

namespace qm::desktop_entry {
namespace {

void appendEscaped(std::string& out, char c) {
  switch (c) {
    case '\\': out += "\\\\"; break;
    case '\n': out += "\\n"; break;
    case '\t': out += "\\t"; break;
    case '\r': out += "\\r"; break;
    default: out.push_back(c);
  }
}

// The string escapes undone, as a reader does before anything else.
std::string unescaped(std::string_view value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      out.push_back(value[i]);
      continue;
    }
    switch (value[++i]) {
      case 's': out.push_back(' '); break;
      case 'n': out.push_back('\n'); break;
      case 't': out.push_back('\t'); break;
      case 'r': out.push_back('\r'); break;
      case '\\': out.push_back('\\'); break;
      default: out.push_back('\\'); out.push_back(value[i]);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> execProgram(std::string_view value) {
  const std::string quoted = unescaped(value);
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return std::nullopt;
  std::string program;
  for (size_t i = 1; i + 1 < quoted.size(); ++i) {
    char c = quoted[i];
    if (c == '"' || c == '`' || c == '$') return std::nullopt;
    if (c == '\\' || c == '%') {
      // Only the four quoted characters take a backslash, and a percent
      // sign stands for itself only doubled.
      char next = i + 2 < quoted.size() ? quoted[i + 1] : '\0';
      bool escapes = c == '%' ? next == '%' : (next == '"' || next == '`' || next == '$' || next == '\\');
      if (!escapes) return std::nullopt;
      c = next;
      ++i;
    }
    program.push_back(c);
  }
  return program;
}

std::string execValue(std::string_view program) {
  std::string quoted = "\"";
  for (char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
    if (c == '%') quoted.push_back('%');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  std::string out;
  for (char c : quoted) appendEscaped(out, c);
  return out;
}

std::string stringValue(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i == 0 && text[i] == ' ') {
      out += "\\s";
    } else {
      appendEscaped(out, text[i]);
    }
  }
  return out;
}

std::string rawValue(std::string_view entryText, std::string_view key) {
  bool inMainGroup = false;
  while (!entryText.empty()) {
    size_t end = entryText.find('\n');
    std::string_view line = entryText.substr(0, end);
    entryText.remove_prefix(end == std::string_view::npos ? entryText.size() : end + 1);
    if (line.starts_with('[')) {
      inMainGroup = line == "[Desktop Entry]";
      continue;
    }
    if (!inMainGroup) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = line.substr(0, eq);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    if (name != key) continue;
    std::string_view value = line.substr(eq + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    return std::string(value);
  }
  return {};
}

std::string text(const Entry& entry) {
  std::string out =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Version=1.0\n"
      "Name=Quillmark Worker\n"
      "Comment=Quillmark Worker\n"
      "Exec=" +
      entry.exec + "\n";
  if (!entry.workDir.empty()) out += "Path=" + stringValue(entry.workDir) + "\n";
  if (!entry.icon.empty()) out += "Icon=" + stringValue(entry.icon) + "\n";
  out += "Terminal=false\n";
  if (entry.autostart) out += "X-GNOME-Autostart-enabled=true\n";
  return out;
}

}  // namespace qm::desktop_entry
