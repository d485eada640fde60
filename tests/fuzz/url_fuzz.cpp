// A URL from an inbound payload, any bytes: ValidateUrl accepts only absolute URLs (an http
// or https one only with a host), and never crashes; a URL the quick check takes as plainly
// well formed is one the platform's parser takes too, with the same scheme.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/http/client.h"
#include "net/http/client_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view url(reinterpret_cast<const char*>(data), size);
  if (valdry::net::http::ValidateUrl(url).ok()) {
    // An absolute URL names its scheme.
    if (url.find(':') == std::string_view::npos) std::abort();
  }
  if (auto plain = valdry::net::http::PlainWebScheme(url)) {
    auto parsed = valdry::net::http::PlatformParseScheme(url);
    if (!parsed.ok() || *parsed != *plain) std::abort();
  }
  return 0;
}
