#include <gtest/gtest.h>

#include <string>

#include "wsclient/proxy.h"
#include "wsclient/url.h"

namespace qm::wsclient {
namespace {

TEST(WsUrl, splitsWhatTheUpgradeNeeds) {
  struct Case {
    std::string url;
    bool tls;
    std::string host;
    std::uint16_t port;
    std::string target;
    std::string text;
  };
  const Case cases[] = {
      {"ws://127.0.0.1:18480/worker/connect?shop=a.myshopify.com", false, "127.0.0.1", 18480,
       "/worker/connect?shop=a.myshopify.com", "ws://127.0.0.1:18480/worker/connect?shop=a.myshopify.com"},
      {"wss://Cloud.Example/x", true, "Cloud.Example", 443, "/x", "wss://Cloud.Example/x"},
      {"WSS://[::1]:8443", true, "::1", 8443, "/", "wss://[::1]:8443/"},
      {"ws://user:secret@host:80/p#part", false, "host", 80, "/p", "ws://host/p"},
      {"ws://host?shop=", false, "host", 80, "/?shop=", "ws://host/?shop="},
      {"ws://host/a b\xc3\xa9", false, "host", 80, "/a%20b%C3%A9", "ws://host/a%20b%C3%A9"},
      {"https://host:443/p", true, "host", 443, "/p", "wss://host/p"},
  };
  for (const auto& c : cases) {
    auto got = parseWsUrl(c.url);
    ASSERT_TRUE(got) << c.url << ": " << got.error().text();
    EXPECT_EQ(got->tls, c.tls) << c.url;
    EXPECT_EQ(got->host, c.host) << c.url;
    EXPECT_EQ(got->port, c.port) << c.url;
    EXPECT_EQ(got->target, c.target) << c.url;
    EXPECT_EQ(got->text(), c.text) << c.url;
  }
}

TEST(WsUrl, rejectsWhatCannotBeDialled) {
  const std::pair<std::string, std::string> cases[] = {
      {"ftp://host/", R"(unsupported protocol scheme "ftp")"},
      {"cloud.example/ws", R"(unsupported protocol scheme "")"},
      {"ws:///path", "no host in URL"},
      {"ws://host:0/", R"(invalid port "0")"},
      {"ws://host:65536/", R"(invalid port "65536")"},
      {"ws://host:8o/", R"(invalid port "8o")"},
      {"ws://[::1/", "missing ']' in host"},
      {"ws://ho st/", R"(invalid host "ho st")"},
      {"ws://host\r\nX-Injected: 1/", R"(invalid host "host\r\nX-Injected")"},
  };
  for (const auto& [url, want] : cases) {
    auto got = parseWsUrl(url);
    ASSERT_FALSE(got) << url;
    EXPECT_EQ(got.error().text(), want) << url;
  }
}

TEST(WsUrl, resolvesRedirectsAgainstTheCurrentUrl) {
  const auto base = parseWsUrl("ws://host:81/a/b/c?q=1");
  ASSERT_TRUE(base);
  const std::pair<std::string, std::string> cases[] = {
      {"/moved?x=1", "ws://host:81/moved?x=1"},
      {"d", "ws://host:81/a/b/d"},
      {"../d", "ws://host:81/a/d"},
      {"./../../../d", "ws://host:81/d"},
      {"?y=2", "ws://host:81/a/b/c?y=2"},
      {"#frag", "ws://host:81/a/b/c?q=1"},
      {"//other:90/p", "ws://other:90/p"},
      {"https://secure/p", "wss://secure/p"},
      {"ws://plain/", "ws://plain/"},
  };
  for (const auto& [location, want] : cases) {
    auto got = resolveRedirect(*base, location);
    ASSERT_TRUE(got) << location << ": " << got.error().text();
    EXPECT_EQ(got->text(), want) << location;
  }
  EXPECT_FALSE(resolveRedirect(*base, "ftp://elsewhere/"));
}

TEST(Proxy, isChosenByTheSchemeAndSkippedForLoopback) {
  struct Case {
    const char* name;
    std::string url;
    ProxySettings settings;
    std::optional<ProxyEndpoint> want;
  };
  const Case cases[] = {
      {"none set", "ws://cloud.test/", {}, std::nullopt},
      {"ws uses the HTTP proxy", "ws://cloud.test/", {"127.0.0.1:3128", "", ""}, ProxyEndpoint{"127.0.0.1", 3128}},
      {"port 80 by default", "ws://cloud.test/", {"http://Proxy.Local", "", ""}, ProxyEndpoint{"Proxy.Local", 80}},
      {"wss ignores the HTTP proxy", "wss://cloud.test/", {"127.0.0.1:3128", "", ""}, std::nullopt},
      {"wss uses the HTTPS proxy", "wss://cloud.test/", {"", "http://[::1]:8080/", ""}, ProxyEndpoint{"::1", 8080}},
      {"loopback address", "ws://127.0.0.1:9/", {"127.0.0.1:3128", "", ""}, std::nullopt},
      {"localhost", "ws://LocalHost:9/", {"127.0.0.1:3128", "", ""}, std::nullopt},
      {"IPv6 loopback", "ws://[::1]:9/", {"127.0.0.1:3128", "", ""}, std::nullopt},
      {"listed in no_proxy", "ws://api.cloud.test/", {"127.0.0.1:3128", "", "cloud.test"}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto url = parseWsUrl(c.url);
    ASSERT_TRUE(url) << c.name;
    const auto got = proxyFor(*url, c.settings);
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
  const auto url = parseWsUrl("ws://cloud.test/");
  const auto socks = proxyFor(*url, {"socks5://127.0.0.1:1080", "", ""});
  ASSERT_FALSE(socks);
  EXPECT_EQ(socks.error().text(), R"(proxy scheme "socks5" is not supported)");
}

// The user information of the proxy's URL becomes its Basic credentials;
// no error text ever shows it.
TEST(Proxy, carriesTheUserAndPasswordOfItsUrlAndHidesThemFromErrors) {
  const auto url = parseWsUrl("ws://cloud.test/");
  ASSERT_TRUE(url);
  const std::pair<const char*, const char*> credentials[] = {
      {"http://us%3Aer:p%40ss@127.0.0.1:3128", "Basic dXM6ZXI6cEBzcw=="},
      {"u@127.0.0.1:3128", "Basic dTo="},
      {"http://a%20b:c:d@127.0.0.1:3128/", "Basic YSBiOmM6ZA=="},
      {"http://127.0.0.1:3128", ""},
  };
  for (const auto& [proxy, want] : credentials) {
    const auto got = proxyFor(*url, {proxy, "", ""});
    ASSERT_TRUE(got) << proxy << ": " << got.error().text();
    ASSERT_TRUE(*got) << proxy;
    EXPECT_EQ((*got)->host, "127.0.0.1") << proxy;
    EXPECT_EQ((*got)->authorization, want) << proxy;
  }
  const std::pair<const char*, const char*> failures[] = {
      {"http://user:hunter2%zz@proxy.test:3128", R"(proxy "http://proxy.test:3128": invalid escape in the user information)"},
      {"http://user:hunter2@proxy.test:31x8", R"(proxy "http://proxy.test:31x8": invalid URL)"},
      {"http://user:hun/ter2@proxy.test:3128", R"(proxy "http://proxy.test:3128": invalid URL)"},
  };
  for (const auto& [proxy, want] : failures) {
    const auto got = proxyFor(*url, {proxy, "", ""});
    ASSERT_FALSE(got) << proxy;
    EXPECT_EQ(got.error().text(), want);
  }
}

TEST(Proxy, noProxyMatchesHostsDomainsAddressesAndRanges) {
  struct Case {
    std::string host;
    std::uint16_t port;
    std::string list;
    bool bypass;
  };
  const Case cases[] = {
      {"cloud.test", 80, "", false},
      {"cloud.test", 80, "*", true},
      {"cloud.test", 80, "cloud.test", true},
      {"Api.Cloud.Test", 80, "CLOUD.test", true},
      {"xcloud.test", 80, "cloud.test", false},
      {"cloud.test", 80, ".cloud.test", false},
      {"a.cloud.test", 80, ".cloud.test", true},
      {"a.cloud.test", 80, "*.cloud.test", true},
      {"cloud.test", 443, "cloud.test:80", false},
      {"cloud.test", 80, "cloud.test:80", true},
      {"cloud.test", 80, " other.test , cloud.test ", true},
      {"10.1.2.3", 80, "10.0.0.0/8", true},
      {"11.0.0.1", 80, "10.0.0.0/8", false},
      {"2001:db8::5", 80, "2001:db8::/32", true},
      {"2001:db9::5", 80, "2001:db8::/32", false},
      {"192.168.1.1", 80, "192.168.1.1", true},
      {"192.168.1.1", 8080, "192.168.1.1:80", false},
      {"2001:db8::1", 443, "[2001:db8::1]:443", true},
      {"127.0.0.5", 80, "", true},
      {"localhost", 80, "", true},
      {"::1", 80, "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bypassesProxy(c.host, c.port, c.list), c.bypass) << c.host << ":" << c.port << " with " << c.list;
  }
}

}  // namespace
}  // namespace qm::wsclient
