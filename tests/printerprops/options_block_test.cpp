#include "printerprops/options_block.h"

#include <gtest/gtest.h>

#include "printerprops/devmode.h"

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

// A DEVMODE-shaped block: dmSize and dmDriverExtra at offsets 68 and 70.
std::string devmode(std::size_t size, unsigned dmSize, unsigned dmDriverExtra) {
  std::string block(size, 'x');
  if (size >= 72) {
    block[68] = static_cast<char>(dmSize & 0xFF);
    block[69] = static_cast<char>(dmSize >> 8);
    block[70] = static_cast<char>(dmDriverExtra & 0xFF);
    block[71] = static_cast<char>(dmDriverExtra >> 8);
  }
  return block;
}

TEST(DevmodeTest, meaningfulLengthCutsOnlyWhatTheHeaderDisowns) {
  const struct {
    std::string block;
    std::size_t length;
  } cases[] = {
      {"", 0},
      {devmode(71, 0, 0), 71},                   // too short to hold the fields
      {devmode(72, 72, 0), 72},                  // exactly the fields
      {devmode(1000, 220, 300), 520},            // trailing slack is cut
      {devmode(1000, 0x1DC, 0x100), 0x2DC},      // both bytes of each field count
      {devmode(600, 220, 400), 600},             // claims more than there is
      {devmode(600, 0, 0), 600},                 // claims nothing
  };
  for (const auto& c : cases) EXPECT_EQ(meaningfulLength(c.block), c.length) << c.block.size();
}

}  // namespace
}  // namespace qm::printerprops
