// MQTT 3.1.1 control packets as plain values, and their wire form.
//
// Each packet exchange has its own unit: connect.cpp (CONNECT, CONNACK), publish.cpp
// (PUBLISH), pub_ack.cpp (PUBACK, PUBREC, PUBREL, PUBCOMP), subscribe.cpp (SUBSCRIBE,
// SUBACK), unsubscribe.cpp (UNSUBSCRIBE, UNSUBACK) and control.cpp (PINGREQ, PINGRESP,
// DISCONNECT). Encoders append a whole packet, fixed header included, to `out`; their inputs
// must already be valid (the Session checks what users pass). Decoders take the fixed header
// byte and the body (the bytes after the remaining length, as framer.h cuts them) and reject
// anything malformed with an error of kind kErrMalformed that names the packet and the fault.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace valdry::net::mqtt {

enum class PacketType : std::uint8_t {
  kConnect = 1,
  kConnack = 2,
  kPublish = 3,
  kPuback = 4,
  kPubrec = 5,
  kPubrel = 6,
  kPubcomp = 7,
  kSubscribe = 8,
  kSuback = 9,
  kUnsubscribe = 10,
  kUnsuback = 11,
  kPingreq = 12,
  kPingresp = 13,
  kDisconnect = 14,
};

// Error kind of every decoding and framing failure.
inline constexpr std::string_view kErrMalformed = "mqtt malformed packet";

// The largest remaining length the four-byte encoding can express.
inline constexpr std::size_t kMaxRemainingLength = 268'435'455;

// "CONNECT", "PUBLISH", ...; "packet type N" for a value outside 1..14.
std::string_view PacketName(PacketType type);
inline PacketType TypeOf(std::uint8_t header) { return PacketType(header >> 4); }

// Checks the type and the flag bits of a fixed header byte: types 1..14, the fixed flags of
// every type but PUBLISH, and no QoS 3 in a PUBLISH.
Result<void> CheckHeader(std::uint8_t header);

// An error of kind kErrMalformed: "malformed <TYPE> packet: <what>".
Error Malformed(PacketType type, std::string_view what);

struct Will {
  std::string topic;
  std::string payload;
  std::uint8_t qos = 0;
  bool retain = false;
  bool operator==(const Will&) const = default;
};

struct Connect {
  std::string client_id;
  std::optional<std::string> username;
  std::optional<std::string> password;  // only together with a username
  std::optional<Will> will;
  bool clean_session = true;
  std::uint16_t keep_alive = 0;  // seconds
  bool operator==(const Connect&) const = default;
};

struct Connack {
  bool session_present = false;
  std::uint8_t return_code = 0;  // 0 accepted, 1..5 refused
  bool operator==(const Connack&) const = default;
};

struct Publish {
  std::string topic;
  std::string payload;
  std::uint8_t qos = 0;
  bool retain = false;
  bool dup = false;
  std::uint16_t packet_id = 0;  // 0 for QoS 0
  bool operator==(const Publish&) const = default;
};

// PUBACK, PUBREC, PUBREL, PUBCOMP and UNSUBACK carry only a packet identifier.
struct Ack {
  PacketType type = PacketType::kPuback;
  std::uint16_t packet_id = 0;
  bool operator==(const Ack&) const = default;
};

struct TopicRequest {
  std::string filter;
  std::uint8_t qos = 0;
  bool operator==(const TopicRequest&) const = default;
};

struct Subscribe {
  std::uint16_t packet_id = 0;
  std::vector<TopicRequest> topics;
  bool operator==(const Subscribe&) const = default;
};

// A SUBACK return code: the granted QoS 0..2, or kSubackFailure.
inline constexpr std::uint8_t kSubackFailure = 0x80;

struct Suback {
  std::uint16_t packet_id = 0;
  std::vector<std::uint8_t> return_codes;
  bool operator==(const Suback&) const = default;
};

struct Unsubscribe {
  std::uint16_t packet_id = 0;
  std::vector<std::string> filters;
  bool operator==(const Unsubscribe&) const = default;
};

// connect.cpp
void EncodeConnect(const Connect& packet, std::string& out);
Result<Connect> DecodeConnect(std::uint8_t header, std::string_view body);
void EncodeConnack(const Connack& packet, std::string& out);
Result<Connack> DecodeConnack(std::uint8_t header, std::string_view body);
// The refusal of a non-zero CONNACK return code: its text, and its kind from options.h.
Error ConnackRefusal(std::uint8_t return_code);

// publish.cpp
void EncodePublish(const Publish& packet, std::string& out);
// As EncodePublish, without building a Publish (no copy of the payload).
void EncodePublish(std::string_view topic, std::string_view payload, std::uint8_t qos, bool retain,
                   bool dup, std::uint16_t packet_id, std::string& out);
Result<Publish> DecodePublish(std::uint8_t header, std::string_view body);
// The size of a PUBLISH body before its payload: topic (with its length) and identifier.
std::size_t PublishHeadSize(std::string_view topic, std::uint8_t qos);

// pub_ack.cpp: `type` is one of kPuback, kPubrec, kPubrel, kPubcomp, kUnsuback.
void EncodeAck(const Ack& packet, std::string& out);
Result<Ack> DecodeAck(std::uint8_t header, std::string_view body);

// subscribe.cpp
void EncodeSubscribe(const Subscribe& packet, std::string& out);
Result<Subscribe> DecodeSubscribe(std::uint8_t header, std::string_view body);
void EncodeSuback(const Suback& packet, std::string& out);
Result<Suback> DecodeSuback(std::uint8_t header, std::string_view body);

// unsubscribe.cpp
void EncodeUnsubscribe(const Unsubscribe& packet, std::string& out);
Result<Unsubscribe> DecodeUnsubscribe(std::uint8_t header, std::string_view body);

// control.cpp: PINGREQ, PINGRESP and DISCONNECT have no body.
void EncodeEmpty(PacketType type, std::string& out);
Result<void> DecodeEmpty(std::uint8_t header, std::string_view body);

}  // namespace valdry::net::mqtt
