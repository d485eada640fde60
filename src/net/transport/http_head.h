// The pieces of HTTP/1.1 that the tunnels speak: the head of an answer (a proxy's answer to
// CONNECT, a broker's answer to a WebSocket upgrade), read from bytes as they arrive with a
// bound, and base64 for the header values that need it.
// Threads: any (no shared state).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace valdry::net::transport {

// The head of an HTTP answer (status line and header fields), as the proxy's answer to
// CONNECT and the broker's answer to a WebSocket upgrade come.
struct ResponseHead {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> fields;  // names in lower case

  // The value of the first field named `name` (lower case), or nothing.
  std::optional<std::string> Field(std::string_view name) const;
};

// Collects an answer's head from the bytes that arrive; at most 16 KiB are accepted.
class ResponseHeadReader {
 public:
  // Takes bytes; true once the head is complete (Head() is then valid and Rest() holds the
  // bytes after it), an error when the bytes cannot be an HTTP head.
  Result<bool> Feed(std::string_view bytes);
  const ResponseHead& Head() const { return head_; }
  const std::string& Rest() const { return rest_; }

 private:
  std::string buffer_;
  ResponseHead head_;
  std::string rest_;
};

// The base64 form of `bytes` (RFC 4648, with padding).
std::string Base64(std::string_view bytes);

}  // namespace valdry::net::transport
