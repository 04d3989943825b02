#include "base/text.h"

#include <gtest/gtest.h>

namespace qm::text {
namespace {

TEST(Text, trimsUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trimSpace(" \t1.2.3.4\r\n"), "1.2.3.4");
  EXPECT_EQ(trimSpace("\u00a0\u20002001:db8::1\u3000\u2028"), "2001:db8::1");
  EXPECT_EQ(trimSpace("a b"), "a b");
  EXPECT_EQ(trimSpace(" \n "), "");
  EXPECT_EQ(trimSpace("x\xe2\x80"), "x\xe2\x80") << "a cut character is not white space";
}

}  // namespace
}  // namespace qm::text
