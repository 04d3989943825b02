#include "printerprops/options_block.h"

#include <gtest/gtest.h>


namespace qm::printerprops {
namespace {

using namespace std::string_literals;

TEST(OptionsBlockTest, keepsEveryOptionThroughARoundTrip) {
  const Options cases[] = {
      {},
      {{"sides", "two-sided-long-edge"}, {"media", "iso_a4_210x297mm"}},
      {{"job-sheets", "none,none"}, {"x", ""}, {"odd", "a=b\nc \xff\xfe"}, {"\xc3\xa9", std::string(300, 'v')}},
  };
  for (const auto& options : cases) {
    auto decoded = decodeOptions(encodeOptions(options));
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(*decoded, options);
  }
}

TEST(OptionsBlockTest, encodesNamesInByteOrderWithLittleEndianLengths) {
  EXPECT_EQ(encodeOptions({{"b", "2"}, {"a", "xy"}}),
            "QMPO\x01"s + "\x01\0\0\0a"s + "\x02\0\0\0xy"s + "\x01\0\0\0b"s + "\x01\0\0\0" "2"s);
}

TEST(OptionsBlockTest, rejectsBlocksItDidNotWrite) {
  const struct {
    std::string block;
    std::string error;
  } cases[] = {
      {"", "invalid print settings block: unknown format"},
      {"QMPO", "invalid print settings block: unknown format"},
      {std::string(200, '\0'), "invalid print settings block: unknown format"},
      {"QMPO\x02", "invalid print settings block: version 2 is not supported"},
      {"QMPO\x01\x01\0\0", "invalid print settings block: cut short"s},
      {"QMPO\x01\x01\0\0\0a\x05\0\0\0abc"s, "invalid print settings block: cut short"},
      {"QMPO\x01\x01\0\0\0a"s, "invalid print settings block: cut short"},
      {"QMPO\x01\0\0\0\0\x01\0\0\0v"s, "invalid print settings block: malformed option"},
      {"QMPO\x01\x03\0\0\0a\0b\x01\0\0\0v"s, "invalid print settings block: malformed option"},
      {"QMPO\x01\x01\0\0\0a\x03\0\0\0v\0w"s, "invalid print settings block: malformed option"},
      {"QMPO\x01\x01\0\0\0a\x01\0\0\0v\x01\0\0\0a\x01\0\0\0w"s, "invalid print settings block: option a repeats"},
  };
  for (const auto& c : cases) {
    auto decoded = decodeOptions(c.block);
    ASSERT_FALSE(decoded) << testing::PrintToString(c.block);
    EXPECT_EQ(decoded.error().message, c.error) << testing::PrintToString(c.block);
  }
}

}  // namespace
}  // namespace qm::printerprops
