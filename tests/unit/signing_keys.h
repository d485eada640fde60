// Two ECDSA P-256 key pairs' public halves and signatures made with their private halves
// (`openssl dgst -sha256 -sign`), for the tests of signature checks.
#pragma once

#include <string>
#include <string_view>

namespace valdry::testing {

inline constexpr std::string_view kSigningKeyA =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEyHC6rPxOGXTjVjye/DNQ6QgDzkME\n"
    "APotSbhQMd0cBX3TVwhV0j6p0rMJup4IcPTz8stUhSabcpXw/BAe91MA5Q==\n"
    "-----END PUBLIC KEY-----\n";
inline constexpr std::string_view kSigningKeyB =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE7xJQCpcS5LYkxb5PqcZyeCtVQHX+\n"
    "mRPx3Dpmci5JEBsNKBfQ08VPh0R/zw279QTCj8/qHUPjZGI/aUX7AbFsbA==\n"
    "-----END PUBLIC KEY-----\n";

inline std::string FromHex(std::string_view hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return bytes;
}

}  // namespace valdry::testing
