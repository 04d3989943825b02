#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/hex.h"
#include "base/quote.h"

namespace qm {
namespace {

TEST(Quote, matchesGoPercentQ) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"HP LaserJet \"4\" C:\\x", R"("HP LaserJet \"4\" C:\\x")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x96\xa8", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x96\xa8\""},
      {"\xc2\x85|\xc2\xa0|\xc2\xad", R"("\u0085|\u00a0|\u00ad")"},
      {"\xe2\x80\xa8\xe2\x80\xa9\xef\xbb\xbf", R"("\u2028\u2029\ufeff")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD is printable
      {"a\xff" "b\xc3", R"("a\xffb\xc3")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate: three bad bytes
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong '/'
  };
  for (const auto& c : cases) EXPECT_EQ(quote::quote(c.in), c.want) << c.want;
}

TEST(Quote, decodeRuneStepsOneByteOverEveryFault) {
  struct Case {
    std::string in;
    char32_t value;
    std::size_t size;
  };
  const Case cases[] = {
      {"A", U'A', 1},
      {"\xdf\xbf", 0x7FF, 2},
      {"\xef\xbf\xbf", 0xFFFF, 3},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      {"\xf4\x90\x80\x80", quote::kReplacement, 1},  // past U+10FFFF
      {"\xe0\x9f\xbf", quote::kReplacement, 1},      // overlong
      {"\xe2\x82", quote::kReplacement, 1},          // cut short
      {"\x80", quote::kReplacement, 1},
      {"", quote::kReplacement, 0},
  };
  for (const auto& c : cases) {
    const auto rune = quote::decodeRune(c.in);
    EXPECT_EQ(rune.value, c.value) << quote::quote(c.in);
    EXPECT_EQ(rune.size, c.size) << quote::quote(c.in);
  }
}

TEST(Quote, plainListIsSpaceSeparatedInBrackets) {
  EXPECT_EQ(quote::plainList(std::vector<std::string>{}), "[]");
  EXPECT_EQ(quote::plainList(std::vector<std::string>{"a b", "", "c"}), "[a b  c]");
}

TEST(Hex, roundTripsAndReportsBadInputLikeGo) {
  const std::string bytes("\x00\x7f\x80\xff\x10", 5);
  EXPECT_EQ(hex::encode(bytes), "007f80ff10");
  EXPECT_EQ(hex::decode("007F80fF10").value(), bytes);

  struct Case {
    std::string in;
    std::string error;
  };
  const Case cases[] = {
      {"0g", "encoding/hex: invalid byte: U+0067 'g'"},
      {"g0", "encoding/hex: invalid byte: U+0067 'g'"},
      {"0\n", "encoding/hex: invalid byte: U+000A"},
      {"\xff" "0", "encoding/hex: invalid byte: U+00FF '\xc3\xbf'"},
      {"abc", "encoding/hex: odd length hex string"},
      {"abz", "encoding/hex: invalid byte: U+007A 'z'"},
  };
  for (const auto& c : cases) {
    auto got = hex::decode(c.in);
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().text(), c.error);
  }
}

}  // namespace
}  // namespace qm
