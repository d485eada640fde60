// SHA-256 through the platform's own crypto: OpenSSL EVP on Linux (already linked for TLS),
// CNG (BCrypt) on Windows. Used to check update images and the extracted print tool.
// Threads: any.
#pragma once

#include <string_view>
#include <vector>

#include "common/error.h"

namespace valdry {

// The 32-byte SHA-256 digest of `bytes`; an error ("sha256: ...") only when the platform's
// hash provider fails.
Result<std::vector<unsigned char>> Sha256(std::string_view bytes);

}  // namespace valdry
