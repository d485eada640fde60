/*
 * Encodes and decodes the basic pieces of MQTT packets and checks their first byte. The Put
 * functions append to a caller's string, in the order the bytes are sent. Reader goes the other
 * way over a body it does not own: the first failure sticks and makes later reads return empty
 * values, so a decoder can read several fields before it checks. Finish() turns that failure into
 * the same malformed-packet error that CheckHeader() returns.
 */
#include "net/mqtt/wire.h"

#include <fmt/format.h>

namespace valdry::net::mqtt {

std::string_view PacketName(PacketType type) {
  switch (type) {
    case PacketType::kConnect:
      return "CONNECT";
    case PacketType::kConnack:
      return "CONNACK";
    case PacketType::kPublish:
      return "PUBLISH";
    case PacketType::kPuback:
      return "PUBACK";
    case PacketType::kPubrec:
      return "PUBREC";
    case PacketType::kPubrel:
      return "PUBREL";
    case PacketType::kPubcomp:
      return "PUBCOMP";
    case PacketType::kSubscribe:
      return "SUBSCRIBE";
    case PacketType::kSuback:
      return "SUBACK";
    case PacketType::kUnsubscribe:
      return "UNSUBSCRIBE";
    case PacketType::kUnsuback:
      return "UNSUBACK";
    case PacketType::kPingreq:
      return "PINGREQ";
    case PacketType::kPingresp:
      return "PINGRESP";
    case PacketType::kDisconnect:
      return "DISCONNECT";
  }
  return "unknown";
}

Error Malformed(PacketType type, std::string_view what) {
  std::string name(PacketName(type));
  // A value outside the enum has no name, so its number is reported instead, as in "type 15".
  if (name == "unknown") name = fmt::format("type {}", static_cast<int>(type));
  return Error(fmt::format("malformed {} packet: {}", name, what), std::string(kErrMalformed));
}

Result<void> CheckHeader(std::uint8_t header) {
  const auto type = TypeOf(header);
  // The low four bits. In a PUBLISH they are DUP (0x08), QoS (0x06) and RETAIN (0x01), so 0x36 is
  // refused as QoS 3 and 0x38 as DUP with QoS 0. For the other types they are fixed: a SUBSCRIBE
  // must start with 0x82.
  const std::uint8_t flags = header & 0x0F;
  switch (type) {
    case PacketType::kPublish:
      if ((flags & 0x06) == 0x06) return Malformed(type, "QoS 3");
      if ((flags & 0x06) == 0 && (flags & 0x08)) return Malformed(type, "DUP set with QoS 0");
      return Ok();
    case PacketType::kPubrel:
    case PacketType::kSubscribe:
    case PacketType::kUnsubscribe:
      if (flags != 0x02) return Malformed(type, "reserved flags not 0010");
      return Ok();
    case PacketType::kConnect:
    case PacketType::kConnack:
    case PacketType::kPuback:
    case PacketType::kPubrec:
    case PacketType::kPubcomp:
    case PacketType::kSuback:
    case PacketType::kUnsuback:
    case PacketType::kPingreq:
    case PacketType::kPingresp:
    case PacketType::kDisconnect:
      if (flags != 0) return Malformed(type, "reserved flags not 0000");
      return Ok();
  }
  // Reached only by types that match no case above; the switch has no default.
  return Malformed(type, "reserved packet type");
}

}  // namespace valdry::net::mqtt

namespace valdry::net::mqtt::wire {

// High byte first, as MQTT sends integers: 0x1234 becomes 0x12 0x34.
void PutU16(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value & 0xFF));
}

void PutString(std::string& out, std::string_view bytes) {
  PutU16(out, static_cast<std::uint16_t>(bytes.size()));
  out.append(bytes);
}

void PutFixedHeader(std::string& out, std::uint8_t header, std::size_t remaining) {
  out.push_back(static_cast<char>(header));
  // Seven bits per byte, lowest group first, with 0x80 set while more follow: 321 = 2 * 128 + 65
  // becomes 0xC1 0x02. The do-while makes 0 still write its one byte.
  do {
    auto digit = static_cast<std::uint8_t>(remaining % 128);
    remaining /= 128;
    if (remaining > 0) digit |= 0x80;
    out.push_back(static_cast<char>(digit));
  } while (remaining > 0);
}

// Must agree with PutFixedHeader(): each limit is a further power of 128.
std::size_t RemainingLengthSize(std::size_t remaining) {
  if (remaining < 128) return 1;
  if (remaining < 16'384) return 2;
  if (remaining < 2'097'152) return 3;
  return 4;
}

bool IsValidUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char lead = *p;
    if (lead < 0x80) {
      if (lead == 0) return false;
      ++p;
      continue;
    }
    int extra = 0;
    std::uint32_t code = 0;
    // The lead byte's high bits give the number of continuation bytes, its low bits the start of
    // the code point. A stray continuation byte such as 0x80 fits no pattern and is refused.
    if ((lead & 0xE0) == 0xC0) {
      extra = 1;
      code = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2;
      code = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3;
      code = lead & 0x07;
    } else {
      return false;
    }
    // The sequence needs extra + 1 bytes; this test keeps the loop below from reading past the
    // end.
    if (end - p <= extra) return false;
    for (int i = 1; i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
      code = (code << 6) | (p[i] & 0x3F);
    }
    static constexpr std::uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
    // The table is indexed by `extra`: C0 80 decodes to 0, below the 0x80 a two-byte form must
    // reach.
    if (code < kSmallest[extra]) return false;           // overlong
    if (code >= 0xD800 && code <= 0xDFFF) return false;  // surrogate
    if (code > 0x10FFFF) return false;
    p += extra + 1;
  }
  return true;
}

// The 0 returned on failure looks like a real value, so callers must consult Failed() or Finish()
// before trusting it.
std::uint8_t Reader::U8() {
  if (failure_) return 0;
  if (rest_.empty()) {
    Fail("truncated");
    return 0;
  }
  const auto value = static_cast<std::uint8_t>(rest_[0]);
  rest_.remove_prefix(1);
  return value;
}

std::uint16_t Reader::U16() {
  if (failure_) return 0;
  if (rest_.size() < 2) {
    Fail("truncated");
    return 0;
  }
  // The bytes are made unsigned first, since a char of 0x80 or more may be negative and would
  // spread its sign bits over the result.
  const auto value = static_cast<std::uint16_t>((static_cast<std::uint8_t>(rest_[0]) << 8) |
                                                static_cast<std::uint8_t>(rest_[1]));
  rest_.remove_prefix(2);
  return value;
}

std::string_view Reader::Bytes() {
  const std::size_t length = U16();
  // Separates a failed length read from a valid string of length 0.
  if (failure_) return {};
  if (rest_.size() < length) {
    Fail("string runs past the end of the packet");
    return {};
  }
  // A view into the packet body, valid only as long as that buffer.
  auto value = rest_.substr(0, length);
  rest_.remove_prefix(length);
  return value;
}

std::string_view Reader::Utf8(std::string_view what) {
  auto value = Bytes();
  if (!failure_ && !IsValidUtf8(value)) {
    Fail(fmt::format("{} is not valid UTF-8", what));
    return {};
  }
  return value;
}

std::string_view Reader::Rest() {
  if (failure_) return {};
  auto value = rest_;
  rest_ = {};
  return value;
}

void Reader::Fail(std::string_view what) {
  if (!failure_) failure_ = std::string(what);
}

// Unread bytes are not reported here; a decoder that must refuse them has to test AtEnd() itself.
Result<void> Reader::Finish() const {
  if (failure_) return Malformed(type_, *failure_);
  return Ok();
}

}  // namespace valdry::net::mqtt::wire
