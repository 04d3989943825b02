#include <gtest/gtest.h>

#include <string>

#include "base/base64.h"

namespace qm {
namespace {

TEST(Base64, encodesWithPadding) {
  EXPECT_EQ(base64::encode(""), "");
  EXPECT_EQ(base64::encode("f"), "Zg==");
  EXPECT_EQ(base64::encode("fo"), "Zm8=");
  EXPECT_EQ(base64::encode("foo"), "Zm9v");
  EXPECT_EQ(base64::encode("\xfb\xff"), "+/8=");
}

TEST(Base64, decodesWhatGoAccepts) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9vYmFy", "foobar"},
      {"+/8=", "\xfb\xff"},
      {"Zm9v\r\nYmFy\n", "foobar"},
      {"\nZ\rg=\n=\r\n", "f"},  // line breaks even inside the padding
      {"Zh==", "f"},            // unused bits set: not checked
      {"\r\n", ""},
  };
  for (const auto& c : cases) {
    auto got = base64::decode(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.in;
    std::string inPlace = c.in;
    ASSERT_TRUE(base64::decodeInPlace(inPlace)) << c.in;
    EXPECT_EQ(inPlace, c.want) << c.in;
  }
}

TEST(Base64, rejectsWithTheOffsetGoReports) {
  struct Case {
    std::string in;
    std::size_t offset;
  };
  const Case cases[] = {
      {"Zg", 0},            // padding missing
      {"Zm9vYg", 4},
      {"Zm9vY", 4},
      {"Zm9v\nYg", 5},
      {"Zg=", 3},            // second '=' missing
      {"Zg=x", 2},
      {"Z===", 1},
      {"====", 0},
      {"Zm9v Zm9v", 4},     // a space is not skipped
      {"Zm9v\tYmFy", 4},
      {"Zg==Zg==", 4},      // data after the padding
      {"Zm8=\n\nx", 6},
      {"Zm9v\xc3\xa9", 4},
      {"Zm9vYmF-", 7},      // URL alphabet
  };
  for (const auto& c : cases) {
    const std::string expected = "illegal base64 data at input byte " + std::to_string(c.offset);
    auto got = base64::decode(c.in);
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().text(), expected) << c.in;
    std::string inPlace = c.in;
    auto status = base64::decodeInPlace(inPlace);
    ASSERT_FALSE(status) << c.in;
    EXPECT_EQ(status.error().text(), expected) << c.in;
    EXPECT_TRUE(inPlace.empty()) << c.in;
  }
}

// Decoding over the text itself must never overwrite symbols not yet read,
// line breaks and all.
TEST(Base64, largeDocumentRoundTripsInPlace) {
  std::string bytes(3 * 1024 * 1024 + 1, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + i / 7);
  const std::string text = base64::encode(bytes);
  ASSERT_EQ(text.size(), (bytes.size() + 2) / 3 * 4);

  std::string inPlace = text;
  ASSERT_TRUE(base64::decodeInPlace(inPlace));
  EXPECT_TRUE(inPlace == bytes);

  std::string inLines;
  for (std::size_t at = 0; at < text.size(); at += 76) inLines.append(text, at, 76).append("\r\n");
  ASSERT_TRUE(base64::decodeInPlace(inLines));
  EXPECT_TRUE(inLines == bytes);
}

}  // namespace
}  // namespace qm
