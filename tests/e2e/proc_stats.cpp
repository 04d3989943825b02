#include "proc_stats.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

namespace qm::e2e {
namespace {

constexpr std::int64_t kKiB = 1024;

// The number after "Name:" on a line of that name; nullopt for other lines.
std::optional<std::int64_t> field(const std::string& line, std::string_view name) {
  if (!line.starts_with(name) || line.size() <= name.size() || line[name.size()] != ':') return std::nullopt;
  return std::stoll(line.substr(name.size() + 1));
}

// "Rss:   12 kB" as ("Rss", 12288); false for any other kind of line.
bool sizeLine(const std::string& line, std::string& name, std::int64_t& bytes) {
  const auto colon = line.find(':');
  if (colon == std::string::npos || !line.ends_with(" kB")) return false;
  name = line.substr(0, colon);
  bytes = std::stoll(line.substr(colon + 1)) * kKiB;
  return true;
}

// A mapping's first line: "start-end perms offset dev inode [name]".
bool mappingHeader(const std::string& line, std::string& name) {
  const auto dash = line.find('-');
  if (dash == 0 || dash == std::string::npos) return false;
  for (std::size_t i = 0; i < dash; ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(line[i]))) return false;
  }
  std::istringstream fields(line);
  std::string skipped;
  for (int i = 0; i < 5; ++i) fields >> skipped;
  name.clear();
  std::getline(fields >> std::ws, name);
  if (name.empty()) name = "[anonymous]";
  return true;
}

}  // namespace

std::int64_t ProcView::statusNumber(std::string_view name) const {
  std::ifstream status(dir_ + "/status");
  for (std::string line; std::getline(status, line);) {
    if (auto value = field(line, name)) return *value;
  }
  return -1;
}

std::int64_t ProcView::statusBytes(std::string_view name) const {
  const std::int64_t kib = statusNumber(name);
  return kib < 0 ? -1 : kib * kKiB;
}

int ProcView::openFiles() const {
  int count = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir_ + "/fd", ec), end; !ec && it != end; it.increment(ec)) ++count;
  return count;
}

double ProcView::cpuSeconds() const {
  std::ifstream stat(dir_ + "/stat");
  std::string text;
  std::getline(stat, text);
  // The command name in parentheses may hold spaces and parentheses itself;
  // the fields after its last ")" start with the third, the state.
  const auto nameEnd = text.rfind(')');
  if (nameEnd == std::string::npos) return -1;
  std::istringstream fields(text.substr(nameEnd + 1));
  std::string skipped;
  for (int i = 3; i < 14; ++i) fields >> skipped;
  long long utime = 0;
  long long stime = 0;
  if (!(fields >> utime >> stime)) return -1;
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::map<std::string, std::int64_t> ProcView::rollup() const {
  std::map<std::string, std::int64_t> sizes;
  std::ifstream lines(dir_ + "/smaps_rollup");
  std::string name;
  std::int64_t bytes = 0;
  for (std::string line; std::getline(lines, line);) {
    if (sizeLine(line, name, bytes)) sizes[name] = bytes;
  }
  return sizes;
}

std::vector<MappedResidence> ProcView::residentByMapping() const {
  std::map<std::string, MappedResidence> byName;
  std::ifstream lines(dir_ + "/smaps");
  MappedResidence* current = nullptr;
  std::string mapping;
  std::string size;
  std::int64_t bytes = 0;
  for (std::string line; std::getline(lines, line);) {
    if (mappingHeader(line, mapping)) {
      current = &byName[mapping];
      current->name = mapping;
    } else if (current && sizeLine(line, size, bytes)) {
      if (size == "Rss") current->rss += bytes;
      if (size == "Private_Clean" || size == "Private_Dirty") current->privateBytes += bytes;
      if (size == "Shared_Clean" || size == "Shared_Dirty") current->sharedBytes += bytes;
    }
  }
  std::vector<MappedResidence> out;
  for (auto& [key, mapped] : byName) out.push_back(std::move(mapped));
  std::ranges::sort(out, std::greater{}, &MappedResidence::rss);
  return out;
}

bool ProcView::maps(std::string_view part) const {
  return std::ranges::any_of(residentByMapping(),
                             [&](const MappedResidence& mapped) { return mapped.name.find(part) != std::string::npos; });
}

}  // namespace qm::e2e
