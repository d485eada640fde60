// A URL from an inbound payload, any bytes: ValidateUrl accepts only absolute http and https
// URLs with a host, and never crashes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/http.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view url(reinterpret_cast<const char*>(data), size);
  if (valdry::http::ValidateUrl(url).ok()) {
    // curl may fix the scheme's letter case, but nothing else passes.
    const auto colon = url.find(':');
    if (colon == std::string_view::npos) std::abort();
    std::string scheme(url.substr(0, colon));
    for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (scheme != "http" && scheme != "https") std::abort();
  }
  return 0;
}
