#include <gtest/gtest.h>

#include "netinfo/netinfo.h"

namespace qm::netinfo {
namespace {

TEST(AddressText, acceptsPlainAddressesOnly) {
  for (const char* ok : {"1.2.3.4", "255.255.255.255", "0.0.0.0", "::1", "2001:db8::1", "2001:0db8:0000::0001",
                         "::ffff:192.0.2.1", "fe80::1"}) {
    EXPECT_TRUE(isIPAddress(ok)) << ok;
  }
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "01.2.3.4", "256.1.1.1", "1.2.3.4:80", "[::1]", "fe80::1%eth0",
                          "::1 ", "<html>", "1.2.3.4\n", "example.com", "2001:db8::g"}) {
    EXPECT_FALSE(isIPAddress(bad)) << bad;
  }
}

TEST(DialLocal, givesTheSourceAddressForTheRoute) {
  EXPECT_EQ(dialLocal("udp4", "127.0.0.1:9"), "127.0.0.1");
  const std::string v6 = dialLocal("udp6", "[::1]:9");
  EXPECT_TRUE(v6.empty() || v6 == "::1") << v6;
}

TEST(DialLocal, emptyWhenTheTargetDoesNotFit) {
  EXPECT_EQ(dialLocal("udp6", "127.0.0.1:9"), "");
  EXPECT_EQ(dialLocal("udp4", "[::1]:9"), "");
  EXPECT_EQ(dialLocal("udp4", "127.0.0.1"), "");
  EXPECT_EQ(dialLocal("udp4", "127.0.0.1:99999"), "");
  EXPECT_EQ(dialLocal("udp4", "localhost:80"), "") << "targets are addresses, never names";
}

}  // namespace
}  // namespace qm::netinfo
