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
    auto got = base64::decode(c.in);
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().text(), "illegal base64 data at input byte " + std::to_string(c.offset)) << c.in;
  }
}

TEST(Base64, largeDocumentRoundTripsThroughDecodeInto) {
  std::string bytes(3 * 1024 * 1024 + 1, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + i / 7);
  const std::string text = base64::encode(bytes);
  ASSERT_EQ(text.size(), (bytes.size() + 2) / 3 * 4);

  std::string out = "stale contents";
  ASSERT_TRUE(base64::decodeInto(text, out));
  EXPECT_EQ(out, bytes);

  std::string broken = text;
  broken[broken.size() / 2] = '*';
  ASSERT_FALSE(base64::decodeInto(broken, out));
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace qm
