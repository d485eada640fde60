// CONNECT and CONNACK.
#include <fmt/format.h>

#include "net/mqtt/options.h"
#include "net/mqtt/packet.h"
#include "net/mqtt/topic.h"
#include "net/mqtt/wire.h"

namespace valdry::net::mqtt {
namespace {

constexpr std::string_view kProtocolName = "MQTT";
constexpr std::uint8_t kProtocolLevel = 4;  // 3.1.1

// Bits of the connect flags byte. The will's QoS takes bits 3 and 4 and has no constant here; the
// encoder and the decoder both shift by 3 for it.
constexpr std::uint8_t kFlagUsername = 0x80;
constexpr std::uint8_t kFlagPassword = 0x40;
constexpr std::uint8_t kFlagWillRetain = 0x20;
constexpr std::uint8_t kFlagWill = 0x04;
constexpr std::uint8_t kFlagCleanSession = 0x02;
constexpr std::uint8_t kFlagReserved = 0x01;

}  // namespace

// The remaining length goes out ahead of the body, so a first pass sets the flags and adds up the
// sizes, and a second appends the fields. Both passes must test the same optional fields in the
// same way, or the length no longer matches the bytes behind it. A password without a username is
// left out of both.
void EncodeConnect(const Connect& packet, std::string& out) {
  std::uint8_t flags = packet.clean_session ? kFlagCleanSession : 0;
  // Protocol name with its 2-byte length (6), level (1), flags (1), keep-alive (2), then the
  // client identifier with its own 2-byte length: "abc" gives 10 + 2 + 3 = 15.
  std::size_t remaining = 2 + kProtocolName.size() + 1 + 1 + 2 + 2 + packet.client_id.size();
  if (packet.will) {
    // A retained will of QoS 1 on a clean session ends up as 0x02 | 0x04 | 0x08 | 0x20 = 0x2E.
    flags = static_cast<std::uint8_t>(flags | kFlagWill | (packet.will->qos << 3));
    if (packet.will->retain) flags |= kFlagWillRetain;
    remaining += 4 + packet.will->topic.size() + packet.will->payload.size();
  }
  if (packet.username) {
    flags |= kFlagUsername;
    remaining += 2 + packet.username->size();
    if (packet.password) {
      flags |= kFlagPassword;
      remaining += 2 + packet.password->size();
    }
  }
  wire::PutFixedHeader(out, wire::HeaderByte(PacketType::kConnect), remaining);
  wire::PutString(out, kProtocolName);
  out.push_back(static_cast<char>(kProtocolLevel));
  out.push_back(static_cast<char>(flags));
  wire::PutU16(out, packet.keep_alive);
  wire::PutString(out, packet.client_id);
  if (packet.will) {
    wire::PutString(out, packet.will->topic);
    wire::PutString(out, packet.will->payload);
  }
  if (packet.username) {
    wire::PutString(out, *packet.username);
    if (packet.password) wire::PutString(out, *packet.password);
  }
}

// Reads the fields in wire order. A fault is noted in the reader and reported by Finish() at the
// end, so reading simply goes on after one and the half-filled packet is dropped.
Result<Connect> DecodeConnect(std::uint8_t header, std::string_view body) {
  (void)header;
  wire::Reader in(PacketType::kConnect, body);
  const auto name = in.Bytes();
  const auto level = in.U8();
  const auto flags = in.U8();
  Connect packet;
  packet.keep_alive = in.U16();
  // These values mean something only if the body was long enough to hold them; otherwise the short
  // body is the fault to report, not a wrong name or level.
  if (!in.Failed()) {
    if (name != kProtocolName) in.Fail("protocol name is not MQTT");
    if (level != kProtocolLevel) in.Fail(fmt::format("unsupported protocol level {}", level));
    if (flags & kFlagReserved) in.Fail("reserved connect flag set");
    if ((flags & kFlagPassword) && !(flags & kFlagUsername)) in.Fail("password without user name");
  }
  const auto will_qos = static_cast<std::uint8_t>((flags >> 3) & 0x03);
  // Without a will its QoS and retain bits must be zero: flags of 0x22 (retain and clean session,
  // no will) are refused.
  if (!(flags & kFlagWill) && (will_qos != 0 || (flags & kFlagWillRetain))) {
    in.Fail("will QoS or retain set without a will");
  }
  if (will_qos == 3) in.Fail("will QoS 3");
  packet.clean_session = flags & kFlagCleanSession;
  packet.client_id = in.Utf8("client identifier");
  if (flags & kFlagWill) {
    Will will;
    will.topic = in.Utf8("will topic");
    will.payload = in.Bytes();
    will.qos = will_qos;
    will.retain = flags & kFlagWillRetain;
    if (!in.Failed() && !ValidateTopicName(will.topic).ok()) in.Fail("invalid will topic");
    packet.will = std::move(will);
  }
  if (flags & kFlagUsername) packet.username = std::string(in.Utf8("user name"));
  if (flags & kFlagPassword) packet.password = std::string(in.Bytes());
  if (!in.AtEnd()) in.Fail("bytes after the payload");
  if (auto ok = in.Finish(); !ok) return ok.error();
  return packet;
}

void EncodeConnack(const Connack& packet, std::string& out) {
  wire::PutFixedHeader(out, wire::HeaderByte(PacketType::kConnack), 2);
  out.push_back(packet.session_present ? 1 : 0);
  out.push_back(static_cast<char>(packet.return_code));
}

Result<Connack> DecodeConnack(std::uint8_t header, std::string_view body) {
  (void)header;
  wire::Reader in(PacketType::kConnack, body);
  const auto flags = in.U8();
  Connack packet;
  packet.return_code = in.U8();
  packet.session_present = flags & 0x01;
  // Bit 0 is the session flag and the other seven are reserved, so 0x01 passes and 0x03 is
  // refused.
  if (!in.Failed() && (flags & 0xFE)) in.Fail("reserved acknowledge flags set");
  if (!in.AtEnd()) in.Fail("longer than 2 bytes");
  if (auto ok = in.Finish(); !ok) return ok.error();
  return packet;
}

// Meant for non-zero codes: 0 would land in the default branch and read as a refusal. The capitals
// in the texts are part of the wording that options.h promises, so keep them.
Error ConnackRefusal(std::uint8_t return_code) {
  switch (return_code) {
    case 1:
      return Error("unacceptable protocol version", std::string(kErrRefusedProtocolVersion));
    case 2:
      return Error("identifier rejected", std::string(kErrRefusedIdentifier));
    case 3:
      return Error("server Unavailable", std::string(kErrRefusedServerUnavailable));
    case 4:
      return Error("bad user name or password", std::string(kErrRefusedBadCredentials));
    case 5:
      return Error("not Authorized", std::string(kErrRefusedNotAuthorized));
    default:
      return Error(fmt::format("connection refused: code {}", return_code),
                   std::string(kErrRefusedOther));
  }
}

}  // namespace valdry::net::mqtt
