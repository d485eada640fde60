// Wire primitives of the packet codec: two-byte integers, length-prefixed strings, the
// variable-length remaining length, the MQTT rules for UTF-8 strings, and a bounds-checked
// reader of packet bodies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "net/mqtt/packet.h"

namespace valdry::net::mqtt::wire {

// The fixed header byte of `type` with the low four `flags` bits.
constexpr std::uint8_t HeaderByte(PacketType type, int flags = 0) {
  return static_cast<std::uint8_t>((static_cast<int>(type) << 4) | (flags & 0x0F));
}

void PutU16(std::string& out, std::uint16_t value);
// A two-byte length and the bytes; `bytes` is at most 65535 long.
void PutString(std::string& out, std::string_view bytes);
// The fixed header: `header` byte, then `remaining` (at most kMaxRemainingLength) in the
// variable-length encoding.
void PutFixedHeader(std::string& out, std::uint8_t header, std::size_t remaining);
// How many bytes the encoding of `remaining` takes (1..4).
std::size_t RemainingLengthSize(std::size_t remaining);

// Well-formed UTF-8 as MQTT strings must be: no overlong forms, no surrogates, nothing above
// U+10FFFF, and no U+0000.
bool IsValidUtf8(std::string_view text);

// Reads a packet body front to back. The first failed read records what went wrong; later
// reads return empty values, and Finish() reports the failure for the packet type.
class Reader {
 public:
  Reader(PacketType type, std::string_view body) : type_(type), rest_(body) {}

  std::uint8_t U8();
  std::uint16_t U16();
  // A length-prefixed byte string.
  std::string_view Bytes();
  // A length-prefixed string that must be valid UTF-8 (`what` names it in the error).
  std::string_view Utf8(std::string_view what);
  // Everything not read yet.
  std::string_view Rest();
  bool AtEnd() const { return rest_.empty(); }
  // Records a failure found by the caller (the first one wins).
  void Fail(std::string_view what);
  bool Failed() const { return failure_.has_value(); }
  // The recorded failure as a malformed-packet error, or Ok.
  Result<void> Finish() const;

 private:
  PacketType type_;
  std::string_view rest_;
  std::optional<std::string> failure_;
};

}  // namespace valdry::net::mqtt::wire
