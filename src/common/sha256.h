// SHA-256 through the platform's own crypto: OpenSSL EVP on Linux (already linked for TLS),
// CNG (BCrypt) on Windows. Used to check update images and the extracted print tool.
// Threads: any; one Sha256Stream is used by one thread at a time.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace valdry {

// The 32-byte SHA-256 digest of `bytes`; an error ("sha256: ...") only when the platform's
// hash provider fails.
Result<std::vector<unsigned char>> Sha256(std::string_view bytes);

// The SHA-256 digest of bytes that arrive in pieces (a download hashed on its way to disk):
// Add each piece in order, then Finish once. A failure of the hash provider, at creation or
// later, is kept and returned by every later call ("sha256: ...").
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  Result<void> Add(std::string_view bytes);
  // The digest of everything added; the stream takes nothing more afterwards.
  Result<std::vector<unsigned char>> Finish();

 private:
  struct State;  // the platform's hash object
  std::unique_ptr<State> state_;
  std::optional<Error> failed_;
};

}  // namespace valdry
