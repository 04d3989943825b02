#include <gtest/gtest.h>

#include <limits>

#include "selfupdate/selfupdate.h"

namespace qm::selfupdate {
namespace {

struct NewerCase {
  const char* current;
  const char* candidate;
  bool newer;
};

TEST(IsNewer, comparesTheLeadingNumbersOfEachComponent) {
  const NewerCase cases[] = {
      {"0.8.9", "0.8.10", true},  // numbers, not text
      {"0.8.9", "0.9", true},
      {"0.8.9", "1.0.0", true},
      {"0.8.9", "0.8.9.1", true},
      {"0.8.9", "0.8.9", false},
      {"0.8.9", "0.8.9.0", false},  // a missing component counts as 0
      {"0.8.9.0", "0.8.9", false},
      {"0.8.9", "0.8.8", false},  // never a downgrade
      {"0.8.9", "0.7.99", false},
      {"0.8.9", "v0.9.0", true},   // "v0" counts as 0, then 9 > 8
      {"0.8.9", "v1.0.0", false},  // counts as 0.0.0
      {"0.8.9", "", false},
      {"", "0.0.1", true},
      {"", "", false},
      {"0.8.9", "0.8.10-beta", true},
      {"0.8.9", "0.8.9-beta", false},
      {"0.8.9", "0.8.99999999999999999999", true},  // saturates, still larger
      {"0.8.9", "0..10", false},                   // the empty component is 0 < 8
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsNewer(c.current, c.candidate), c.newer) << c.current << " -> " << c.candidate;
  }
}

TEST(LeadingNumber, readsTheDigitsAtTheStartOnly) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::pair<const char*, std::int64_t> cases[] = {
      {"9", 9},
      {"10", 10},
      {"007", 7},
      {"9-beta", 9},
      {"v1", 0},
      {"", 0},
      {"-1", 0},
      {"+1", 0},
      {" 1", 0},
      {"9223372036854775807", kMax},
      {"9223372036854775808", kMax},
      {"99999999999999999999999", kMax},
      {"9223372036854775806x", kMax - 1},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(leadingNumber(text), want) << text;
}

}  // namespace
}  // namespace qm::selfupdate
