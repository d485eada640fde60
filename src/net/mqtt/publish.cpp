// PUBLISH.
#include "net/mqtt/packet.h"
#include "net/mqtt/topic.h"
#include "net/mqtt/wire.h"

namespace valdry::net::mqtt {

// Topic length prefix, topic and, above QoS 0, the packet identifier: "a/b" gives 5 at QoS 0 and 7
// at QoS 1. EncodePublish takes its remaining length from this, so both must change together.
std::size_t PublishHeadSize(std::string_view topic, std::uint8_t qos) {
  return 2 + topic.size() + (qos > 0 ? 2 : 0);
}

void EncodePublish(std::string_view topic, std::string_view payload, std::uint8_t qos, bool retain,
                   bool dup, std::uint16_t packet_id, std::string& out) {
  // QoS sits in bits 1 and 2: QoS 1 with retain and dup gives flags 0x0B. At QoS 0 dup is dropped,
  // since MQTT forbids it there.
  const auto header = wire::HeaderByte(
      PacketType::kPublish, (qos << 1) | (retain ? 0x01 : 0) | (dup && qos > 0 ? 0x08 : 0));
  const std::size_t remaining = PublishHeadSize(topic, qos) + payload.size();
  out.reserve(out.size() + 1 + wire::RemainingLengthSize(remaining) + remaining);
  wire::PutFixedHeader(out, header, remaining);
  wire::PutString(out, topic);
  if (qos > 0) wire::PutU16(out, packet_id);
  out.append(payload);
}

void EncodePublish(const Publish& packet, std::string& out) {
  EncodePublish(packet.topic, packet.payload, packet.qos, packet.retain, packet.dup,
                packet.packet_id, out);
}

Result<Publish> DecodePublish(std::uint8_t header, std::string_view body) {
  if (auto ok = CheckHeader(header); !ok) return ok.error();
  wire::Reader in(PacketType::kPublish, body);
  Publish packet;
  packet.qos = static_cast<std::uint8_t>((header >> 1) & 0x03);
  packet.retain = header & 0x01;
  packet.dup = header & 0x08;
  packet.topic = in.Utf8("topic name");
  if (packet.qos > 0) {
    packet.packet_id = in.U16();
    // Checked only after a successful read, so a truncated body is not reported as identifier 0.
    if (!in.Failed() && packet.packet_id == 0) in.Fail("packet identifier 0");
  }
  if (!in.Failed()) {
    if (auto valid = ValidateTopicName(packet.topic); !valid) in.Fail(valid.error().Text());
  }
  // The payload has no length field; it is whatever remains, possibly nothing.
  packet.payload = in.Rest();
  if (auto ok = in.Finish(); !ok) return ok.error();
  return packet;
}

}  // namespace valdry::net::mqtt
