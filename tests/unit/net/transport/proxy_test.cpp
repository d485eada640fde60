#include "net/transport/proxy.h"

#include <gtest/gtest.h>

#include <map>

namespace valdry::net::transport {
namespace {

EnvLookup Env(std::map<std::string, std::string, std::less<>> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    auto found = values.find(name);
    if (found == values.end() || found->second.empty()) return std::nullopt;
    return found->second;
  };
}

TEST(ProxyUrl, ReadsTheFormsCurlReads) {
  const struct {
    std::string url;
    ProxyServer want;
  } cases[] = {
      {"http://proxy.corp:3128", {"proxy.corp", 3128, "", ""}},
      {"proxy.corp:8080/", {"proxy.corp", 8080, "", ""}},
      {"HTTP://proxy.corp", {"proxy.corp", 1080, "", ""}},
      {"http://j%40doe:p%3Ass@[fd00::1]:3128", {"fd00::1", 3128, "j@doe", "p:ss"}},
      {"http://user@proxy.corp:3128", {"proxy.corp", 3128, "user", ""}},
      {"http://us:p@ss@proxy.corp:3128", {"proxy.corp", 3128, "us", "p@ss"}},
  };
  for (const auto& c : cases) {
    const auto got = ParseProxyUrl(c.url);
    ASSERT_TRUE(got.ok()) << c.url << ": " << got.error().Text();
    EXPECT_EQ(std::tie(got->host, got->port, got->username, got->password),
              std::tie(c.want.host, c.want.port, c.want.username, c.want.password))
        << c.url;
  }
}

TEST(ProxyUrl, RefusesWhatItCannotUseWithoutRepeatingThePassword) {
  const struct {
    std::string url;
    std::string error;
  } cases[] = {
      {"socks5://u:secret@proxy:1080",
       "proxies of the scheme socks5 are not supported (only http)"},
      {"https://u:secret@proxy:443", "proxies of the scheme https are not supported (only http)"},
      {"http://u:secret@:3128", "the proxy URL names no host"},
      {"http://u:secret@proxy:70000", "the proxy's port must be a number from 1 to 65535"},
      {"http://u:secret%4@proxy:3128", "the user information holds a broken %-escape"},
      {"http://u:secret@pro xy:3128", "the proxy's host holds a space or control character"},
  };
  for (const auto& c : cases) {
    const auto got = ParseProxyUrl(c.url);
    ASSERT_FALSE(got.ok()) << c.url;
    EXPECT_EQ(got.error().Text(), c.error) << c.url;
  }
}

TEST(ProxyForTls, TakesTheFirstSetVariableUnlessNoProxyNamesTheHost) {
  const struct {
    const char* what;
    std::map<std::string, std::string, std::less<>> env;
    std::string host;
    std::optional<std::string> want;  // Describe() of the proxy
  } cases[] = {
      {"none set", {}, "broker.example", std::nullopt},
      {"https_proxy first",
       {{"https_proxy", "a:1"}, {"HTTPS_PROXY", "b:2"}, {"all_proxy", "c:3"}},
       "broker.example",
       "a:1"},
      {"then HTTPS_PROXY", {{"HTTPS_PROXY", "b:2"}, {"all_proxy", "c:3"}}, "h", "b:2"},
      {"then all_proxy", {{"all_proxy", "c:3"}, {"ALL_PROXY", "d:4"}}, "h", "c:3"},
      {"http_proxy is for http URLs", {{"http_proxy", "e:5"}}, "h", std::nullopt},
      {"no_proxy domain",
       {{"https_proxy", "a:1"}, {"no_proxy", "corp.example"}},
       "broker.corp.example",
       std::nullopt},
      {"no_proxy leading dot",
       {{"https_proxy", "a:1"}, {"no_proxy", "x, .corp.example"}},
       "broker.corp.example",
       std::nullopt},
      {"no_proxy is not a suffix match",
       {{"https_proxy", "a:1"}, {"no_proxy", "corp.example"}},
       "broker.notcorp.example",
       "a:1"},
      {"NO_PROXY any case",
       {{"https_proxy", "a:1"}, {"NO_PROXY", "BROKER.example"}},
       "broker.example.",
       std::nullopt},
      {"no_proxy before NO_PROXY",
       {{"https_proxy", "a:1"}, {"no_proxy", "x"}, {"NO_PROXY", "*"}},
       "broker.example",
       "a:1"},
      {"no_proxy star", {{"https_proxy", "a:1"}, {"no_proxy", "*"}}, "anything", std::nullopt},
      {"no_proxy address",
       {{"https_proxy", "a:1"}, {"no_proxy", "127.0.0.1,::1"}},
       "::1",
       std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = ProxyForTls(c.host, Env(c.env));
    ASSERT_TRUE(got.ok()) << c.what << ": " << got.error().Text();
    EXPECT_EQ(got->has_value() ? std::optional((*got)->Describe()) : std::nullopt, c.want)
        << c.what;
  }
  const auto broken = ProxyForTls("h", Env({{"https_proxy", "socks5://u:secret@p"}}));
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().Text(),
            "https_proxy: proxies of the scheme socks5 are not supported (only http)");
}

TEST(RedactProxyPasswords, HidesEveryFormOfThePasswordOfEveryProxyVariable) {
  const auto env = Env({{"https_proxy", "socks9://u:s%40cret@p:1"},
                        {"ALL_PROXY", "http://a:b2@q"},
                        {"http_proxy", "http://nopassword@r:3"}});
  EXPECT_EQ(RedactProxyPasswords("Unsupported proxy scheme for 'socks9://u:s%40cret@p:1'", env),
            "Unsupported proxy scheme for 'socks9://u:***@p:1'");
  EXPECT_EQ(RedactProxyPasswords("as typed s@cret, and b2", env), "as typed ***, and ***");
  EXPECT_EQ(RedactProxyPasswords("Could not resolve proxy: p", env), "Could not resolve proxy: p");
}

TEST(ConnectRequest, AsksForTheTunnelWithBasicAuthenticationWhenGiven) {
  EXPECT_EQ(ConnectRequest({"p", 3128, "", ""}, "broker.example", 8883),
            "CONNECT broker.example:8883 HTTP/1.1\r\nHost: broker.example:8883\r\n\r\n");
  EXPECT_EQ(ConnectRequest({"p", 3128, "Aladdin", "open sesame"}, "::1", 443),
            "CONNECT [::1]:443 HTTP/1.1\r\nHost: [::1]:443\r\n"
            "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n");
}

// The advice names where this platform takes a proxy's credentials from, and never the
// password it was given.
TEST(ConnectRefusal, SaysWhatToDoWhenTheProxyWantsCredentials) {
  const ProxyServer bare{"p", 3128, "", ""};
  const ProxyServer with_password{"p", 3128, "Aladdin", "open sesame"};
  ResponseHead forbidden;
  forbidden.status = 403;
  forbidden.reason = "Forbidden";
  ResponseHead wants_credentials;
  wants_credentials.status = 407;
  wants_credentials.reason = "Proxy Authentication Required";
#ifdef _WIN32
  const std::string where_from =
      "store its user name and password with: cmdkey /generic:p:3128 /user:NAME /pass";
  const std::string refused = "it refused the user name and password stored for p:3128";
#else
  const std::string where_from =
      "give its user name and password in the proxy URL: http://NAME:PASSWORD@p:3128";
  const std::string refused = "it refused the user name and password of the proxy URL";
#endif
  const struct {
    const ProxyServer& proxy;
    const ResponseHead& answer;
    std::string want;
  } cases[] = {
      {bare, forbidden, "CONNECT to b:8883 refused: 403 Forbidden"},
      {with_password, forbidden, "CONNECT to b:8883 refused: 403 Forbidden"},
      {bare, wants_credentials,
       "CONNECT to b:8883 refused: 407 Proxy Authentication Required (" + where_from + ")"},
      {with_password, wants_credentials,
       "CONNECT to b:8883 refused: 407 Proxy Authentication Required (" + refused + ")"},
  };
  for (const auto& c : cases) {
    const std::string text = ConnectRefusal(c.proxy, "b:8883", c.answer);
    EXPECT_EQ(text, c.want);
    EXPECT_EQ(text.find("open sesame"), std::string::npos);
  }
}

TEST(ResponseHead, IsReadAcrossPiecesAndKeepsWhatFollows) {
  const std::string answer =
      "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"x\"\r\n"
      "Content-Length:0\r\n\r\nrest";
  for (std::size_t cut = 0; cut <= answer.size(); ++cut) {
    ResponseHeadReader reader;
    auto first = reader.Feed(std::string_view(answer).substr(0, cut));
    ASSERT_TRUE(first.ok()) << cut;
    auto done = *first ? first : reader.Feed(std::string_view(answer).substr(cut));
    ASSERT_TRUE(done.ok() && *done) << cut;
    EXPECT_EQ(reader.Head().status, 407);
    EXPECT_EQ(reader.Head().reason, "Proxy Authentication Required");
    EXPECT_EQ(reader.Head().Field("content-length"), "0");
    EXPECT_EQ(reader.Head().Field("proxy-authenticate"), "Basic realm=\"x\"");
    const std::size_t head = answer.find("\r\n\r\n") + 4;
    EXPECT_EQ(reader.Rest(), *first ? answer.substr(head, cut - head) : "rest") << cut;
  }
}

TEST(ResponseHead, RefusesWhatIsNotAnHttpHeadAndBoundsItsSize) {
  const struct {
    std::string bytes;
    std::string error;
  } cases[] = {
      {"SSH-2.0-OpenSSH\r\n\r\n", "the answer is not HTTP"},
      {"HTTP/1.1 2x0 OK\r\n\r\n", "the answer's status line is not valid"},
      {"HTTP/1.1 200OK\r\n\r\n", "the answer's status line is not valid"},
      {"HTTP/1.1 200 OK\r\nno colon\r\n\r\n", "the answer holds a header line without a name"},
      {"HTTP/1.1 200 OK\r\nX: " + std::string(17 * 1024, 'a'),
       "the answer's head is larger than 16 KiB"},
  };
  for (const auto& c : cases) {
    ResponseHeadReader reader;
    const auto got = reader.Feed(c.bytes);
    ASSERT_FALSE(got.ok()) << c.error;
    EXPECT_EQ(got.error().Text(), c.error);
  }
}

TEST(Base64, EncodesEveryPaddingCase) {
  EXPECT_EQ(Base64(""), "");
  EXPECT_EQ(Base64("f"), "Zg==");
  EXPECT_EQ(Base64("fo"), "Zm8=");
  EXPECT_EQ(Base64("foo"), "Zm9v");
  EXPECT_EQ(Base64(std::string("\xff\xfe\x00", 3)), "//4A");
}

}  // namespace
}  // namespace valdry::net::transport
