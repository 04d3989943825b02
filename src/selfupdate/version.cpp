#include <algorithm>
#include <limits>
#include <vector>

#include "selfupdate/selfupdate.h"

namespace qm::selfupdate {
namespace {

// Every "."-separated part; an empty text is one empty part.
std::vector<std::string_view> components(std::string_view version) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto dot = version.find('.');
    parts.push_back(version.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    version.remove_prefix(dot + 1);
  }
}

}  // namespace

std::int64_t leadingNumber(std::string_view component) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t value = 0;
  for (char c : component) {
    if (c < '0' || c > '9') break;
    const int digit = c - '0';
    if (value > (kMax - digit) / 10) return kMax;
    value = value * 10 + digit;
  }
  return value;
}

bool IsNewer(std::string_view current, std::string_view candidate) {
  const auto have = components(current);
  const auto offered = components(candidate);
  for (std::size_t i = 0; i < std::max(have.size(), offered.size()); ++i) {
    const std::int64_t a = i < have.size() ? leadingNumber(have[i]) : 0;
    const std::int64_t b = i < offered.size() ? leadingNumber(offered[i]) : 0;
    if (a != b) return b > a;
  }
  return false;
}

}  // namespace qm::selfupdate
