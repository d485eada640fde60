// The proxy and bypass lists of the Windows proxy settings, as the user's settings and a PAC
// script's answer give them.
#include "net/transport/system_proxy.h"

#include <gtest/gtest.h>

namespace valdry::net::transport {
namespace {

struct ListCase {
  const char* list;
  const char* scheme;
  const char* want;  // "host:port", "" for no proxy
};

TEST(ProxyFromList, PicksTheEntryForTheScheme) {
  const ListCase cases[] = {
      {"proxy.corp:3128", "https", "proxy.corp:3128"},
      {"proxy.corp", "https", "proxy.corp:80"},  // WinHTTP's default port, not curl's 1080
      {"http://proxy.corp:8080/", "https", "proxy.corp:8080"},
      // Per scheme: the scheme's own entry wins over one for every scheme, wherever it is.
      {"http=web:80;https=secure:443", "https", "secure:443"},
      {"http=web:80;https=secure:443", "http", "web:80"},
      {"any:3128;https=secure:443", "https", "secure:443"},
      {"HTTPS=secure:443", "https", "secure:443"},
      {"http=web:80", "https", ""},
      {"socks=socks:1080", "https", ""},
      {"socks=socks:1080 all:8080", "https", "all:8080"},
      // A PAC answer can name several; the first is taken.
      {"first:1;second:2", "https", "first:1"},
      {"  first:1  ", "https", "first:1"},
      {"[::1]:3128", "https", "[::1]:3128"},
      {"[::1]", "https", "[::1]:80"},
      {"", "https", ""},
      {";;", "https", ""},
  };
  for (const ListCase& c : cases) {
    SCOPED_TRACE(c.list);
    auto proxy = ProxyFromList(c.list, c.scheme);
    ASSERT_TRUE(proxy.ok()) << proxy.error().Text();
    EXPECT_EQ(*proxy ? (*proxy)->Describe() : "", c.want);
  }
}

TEST(ProxyFromList, RefusesWhatIsNoHttpProxyWithoutRepeatingIt) {
  for (const char* list : {"https=https://user:secret@p:443", "p:99999", "https=:8080"}) {
    SCOPED_TRACE(list);
    auto proxy = ProxyFromList(list, "https");
    ASSERT_FALSE(proxy.ok());
    EXPECT_EQ(proxy.error().Text().find("secret"), std::string::npos) << proxy.error().Text();
    EXPECT_NE(proxy.error().Text().find("https"), std::string::npos) << proxy.error().Text();
  }
}

TEST(ProxyFromList, TakesCredentialsFromTheEntry) {
  auto proxy = ProxyFromList("https=user:p%40ss@proxy:3128", "https");
  ASSERT_TRUE(proxy.ok());
  ASSERT_TRUE(*proxy);
  EXPECT_EQ((*proxy)->username, "user");
  EXPECT_EQ((*proxy)->password, "p@ss");
  EXPECT_EQ((*proxy)->Describe(), "proxy:3128");
}

struct BypassCase {
  const char* list;
  const char* host;
  std::uint16_t port;
  bool bypassed;
};

TEST(BypassListMatches, FollowsTheWindowsPatterns) {
  const BypassCase cases[] = {
      {"<local>", "printserver", 443, true},
      {"<local>", "broker.example.com", 443, false},
      {"<LOCAL>", "intranet", 443, true},
      {"<local>", "::1", 443, false},
      {"*.example.com", "broker.example.com", 443, true},
      {"*.example.com", "example.com", 443, false},
      {"*.example.com", "broker.example.com.evil", 443, false},
      {"*.EXAMPLE.com", "Broker.Example.COM", 443, true},
      {"10.*", "10.1.2.3", 443, true},
      {"10.*", "110.1.2.3", 443, false},
      {"broker.example.com", "broker.example.com", 8883, true},
      {"broker.example.com", "other.example.com", 8883, false},
      // With a port, the entry names that port only.
      {"broker.example.com:8883", "broker.example.com", 8883, true},
      {"broker.example.com:8883", "broker.example.com", 443, false},
      {"*:8883", "anything", 8883, true},
      // A scheme before the entry does not change what it names.
      {"https://broker.example.com", "broker.example.com", 443, true},
      {"a.test; b.test ,c.test", "c.test", 443, true},
      {"a.test;b.test", "d.test", 443, false},
      {"*", "anything.at.all", 1, true},
      {"[::1]", "::1", 443, true},
      {"[::1]:8883", "::1", 8883, true},
      {"", "host", 443, false},
  };
  for (const BypassCase& c : cases) {
    SCOPED_TRACE(std::string(c.list) + " / " + c.host + ":" + std::to_string(c.port));
    EXPECT_EQ(BypassListMatches(c.list, c.host, c.port), c.bypassed);
  }
}

}  // namespace
}  // namespace valdry::net::transport
