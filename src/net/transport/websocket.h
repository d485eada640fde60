// The client side of RFC 6455 without I/O: the upgrade request and the check of the
// broker's answer (status 101, the accept key, the "mqtt" subprotocol), and the framing of
// the byte stream (our frames masked, the broker's not, control frames bounded).
// Threads: any (no shared state).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "net/transport/http_head.h"

namespace valdry::net::transport::websocket {

enum class Opcode : std::uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

struct Frame {
  Opcode opcode = Opcode::kBinary;
  bool fin = true;
  std::string payload;
};

// A fresh Sec-WebSocket-Key: 16 random bytes in base64.
std::string NewKey();

// The upgrade request for `path` on host:port, asking for the "mqtt" subprotocol.
std::string UpgradeRequest(std::string_view host, std::uint16_t port, std::string_view path,
                           std::string_view key);

// Ok when `head` accepts the upgrade asked for with `key`; otherwise the error names what is
// wrong, with the status when it is not 101 ("the broker answered 404 Not Found").
Result<void> CheckUpgrade(const ResponseHead& head, std::string_view key);

// One frame from us (a client always masks, with `mask`).
std::string EncodeFrame(Opcode opcode, std::string_view payload,
                        const std::array<unsigned char, 4>& mask);

// A mask for the next frame.
std::array<unsigned char, 4> NewMask();

// Cuts the broker's bytes into frames. A control frame comes whole (at most 125 bytes); the
// payload of a data frame comes in the pieces that have arrived, each a Frame with the
// frame's opcode, so that a large frame is never held whole: what is held is at most what
// was fed and not yet taken.
class FrameDecoder {
 public:
  explicit FrameDecoder(std::uint64_t max_payload) : max_payload_(max_payload) {}

  void Feed(std::string_view bytes) { buffer_.append(bytes); }
  // The next control frame or piece of data; nothing while bytes are missing; an error when
  // the bytes break the rules (a masked frame, a reserved bit or opcode, a control frame that
  // is fragmented or larger than 125 bytes, a frame larger than the limit).
  Result<std::optional<Frame>> Next();

 private:
  Result<std::optional<Frame>> nextHeader();
  std::optional<Frame> nextPiece();

  std::uint64_t max_payload_;
  std::string buffer_;
  std::size_t consumed_ = 0;     // bytes at the front of buffer_ already taken
  std::uint64_t data_left_ = 0;  // payload bytes of the current data frame still to come
  Frame data_;                   // opcode and fin of the current data frame
  bool in_data_ = false;
};

}  // namespace valdry::net::transport::websocket
