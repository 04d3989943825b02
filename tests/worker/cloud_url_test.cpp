#include "worker/cloud_url.h"

#include <gtest/gtest.h>

namespace qm::worker {
namespace {

TEST(BuildURL, setsTheShopParameterAndSortsTheQuery) {
  struct Case {
    const char* base;
    const char* shop;
    const char* want;
  };
  for (const auto& c : {
           Case{"wss://cloud.example/worker/connect", "alpha.myshopify.com",
                "wss://cloud.example/worker/connect?shop=alpha.myshopify.com"},
           Case{"ws://127.0.0.1:1/worker/connect", "", "ws://127.0.0.1:1/worker/connect?shop="},
           Case{"wss://h/p?z=1&shop=old&a=b+c&shop=older", "new shop&co",
                "wss://h/p?a=b+c&shop=new+shop%26co&z=1"},
           Case{"wss://h/p?x=%41&y", "s", "wss://h/p?shop=s&x=A&y="},
           Case{"wss://h/p?bad=%zz&ok=1#frag", "s/é", "wss://h/p?ok=1&shop=s%2F%C3%A9#frag"},
       }) {
    auto url = buildURL(c.base, c.shop);
    ASSERT_TRUE(url) << c.base;
    EXPECT_EQ(*url, c.want) << c.base;
  }
}

TEST(BuildURL, refusesControlCharacters) {
  auto url = buildURL("wss://h/p\n", "s");
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().text(), "parse \"wss://h/p\\n\": net/url: invalid control character in URL");
}

}  // namespace
}  // namespace qm::worker
