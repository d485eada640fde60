// The URL check that needs no parser: what it takes, any parser takes too, with the same
// scheme; what it leaves, the platform's parser decides.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "net/http/client_internal.h"

namespace valdry::net::http {
namespace {

struct Case {
  std::string url;
  std::optional<std::string> plain;  // PlainWebScheme's answer
};

TEST(PlainWebScheme, TakesOnlyPlainlyWellFormedWebUrlsAndAgreesWithTheParser) {
  const Case cases[] = {
      {"https://updates.orvi.test/desktop/valdry/version.json", "https"},
      {"HTTP://Example.COM", "http"},
      {"https://127.0.0.1:8443/api/device/init/?a=1&b=%7Bx%7D#top", "https"},
      {"http://localhost:65535/", "http"},
      {"https://a-b.c9.test?x", "https"},
      {"https://host.test#frag", "https"},
      // Left to the parser: valid or not, they are not plain.
      {"https://user:pass@host.test/", std::nullopt},
      {"https://[::1]:8443/", std::nullopt},
      {"https://host.test:0/", std::nullopt},
      {"https://host.test:65536/", std::nullopt},
      {"https://host.test:08/", std::nullopt},
      {"https://host.test:/", std::nullopt},
      {"https:///path", std::nullopt},
      {"https://", std::nullopt},
      {"https://-host.test/", std::nullopt},
      {"https://host-.test/", std::nullopt},
      {"https://host..test/", std::nullopt},
      {"https://host.test./", std::nullopt},
      {"https://1234/", std::nullopt},
      {"https://256.1.1.1/", std::nullopt},
      {"https://1.2.3/", std::nullopt},
      {"https://01.2.3.4/", std::nullopt},
      {"https://host_name.test/", std::nullopt},
      {"https://host.test/a b", std::nullopt},
      {"https://host.test/a\\b", std::nullopt},
      {"https://host.test/%zz", std::nullopt},
      {"https://host.test/%4", std::nullopt},
      {"https://host.test/\xc3\xa9", std::nullopt},
      {std::string("https://host.test/\0x", 20), std::nullopt},
      {"https:host.test", std::nullopt},
      {"ftp://host.test/", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"host.test/path", std::nullopt},
      {"", std::nullopt},
      {"https://host.test/?token=" + std::string(70'000, 'a'), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(PlainWebScheme(c.url), c.plain);
    // Whatever the check takes, the platform's parser takes with the same scheme, so the check
    // never lets through a URL that the parser would have refused.
    if (c.plain) {
      auto parsed = PlatformParseScheme(c.url);
      ASSERT_TRUE(parsed.ok()) << parsed.error().Text();
      EXPECT_EQ(*parsed, *c.plain);
    }
  }
}

}  // namespace
}  // namespace valdry::net::http
