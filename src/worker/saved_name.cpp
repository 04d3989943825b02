#include "worker/saved_name.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <string_view>

#include <fmt/format.h>

#include "base/text.h"

namespace qm::worker {
namespace {

constexpr int kMaxNumberedCandidate = 199;

bool isForbiddenInName(char c) {
  switch (c) {
    case '\0': case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
      return true;
    default:
      return false;
  }
}

bool endsWithPdfAnyCase(std::string_view name) {
  constexpr std::string_view kPdf = ".pdf";
  return name.size() >= kPdf.size() &&
         std::ranges::equal(name.substr(name.size() - kPdf.size()), kPdf,
                            [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b; });
}

// Local time as 2025-03-07_14-05-09.
std::string localTimestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return fmt::format("{:04}-{:02}-{:02}_{:02}-{:02}-{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                     local.tm_hour, local.tm_min, local.tm_sec);
}

// Only a definite "no such file" frees a name. A dangling symlink counts as
// taken: writing through it would create a file wherever it points.
bool isFree(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

std::string cleanJoin(const std::string& dir, const std::string& name) {
  return (std::filesystem::path(dir) / name).lexically_normal().string();
}

std::string savedFileName(const std::string& folder, const std::string& wish) {
  std::string name(text::trimSpace(wish));
  if (!name.empty()) {
    std::erase_if(name, isForbiddenInName);
    if (name.starts_with("..")) name.erase(0, 2);
    name = std::string(text::trimSpace(name));
  }
  if (name.empty() || name == ".pdf") return localTimestamp() + ".pdf";
  if (!endsWithPdfAnyCase(name)) name += ".pdf";
  const std::string base = name.ends_with(".pdf") ? name.substr(0, name.size() - 4) : name;

  if (isFree(cleanJoin(folder, name))) return name;
  for (int n = 2; n <= kMaxNumberedCandidate; ++n) {
    std::string candidate = fmt::format("{} ({}).pdf", base, n);
    if (isFree(cleanJoin(folder, candidate))) return candidate;
  }
  return fmt::format("{}_{}.pdf", base, localTimestamp());
}

}  // namespace qm::worker
