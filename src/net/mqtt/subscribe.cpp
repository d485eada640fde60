// SUBSCRIBE and SUBACK.
#include "net/mqtt/packet.h"
#include "net/mqtt/topic.h"
#include "net/mqtt/wire.h"

namespace valdry::net::mqtt {

// The remaining length precedes the body, so it is summed before anything is written and must
// agree with the second loop: 2 bytes of identifier, then a length, the filter and a QoS byte per
// topic. A single filter "a/b" gives 2 + 2 + 3 + 1 = 8.
void EncodeSubscribe(const Subscribe& packet, std::string& out) {
  std::size_t remaining = 2;
  for (const auto& topic : packet.topics) remaining += 2 + topic.filter.size() + 1;
  wire::PutFixedHeader(out, wire::HeaderByte(PacketType::kSubscribe, 0x02), remaining);
  wire::PutU16(out, packet.packet_id);
  for (const auto& topic : packet.topics) {
    wire::PutString(out, topic.filter);
    out.push_back(static_cast<char>(topic.qos));
  }
}

Result<Subscribe> DecodeSubscribe(std::uint8_t header, std::string_view body) {
  (void)header;
  wire::Reader in(PacketType::kSubscribe, body);
  Subscribe packet;
  packet.packet_id = in.U16();
  // U16() also returns 0 for a truncated body; Failed() tells that case from a real identifier 0.
  if (!in.Failed() && packet.packet_id == 0) in.Fail("packet identifier 0");
  while (!in.Failed() && !in.AtEnd()) {
    TopicRequest topic;
    topic.filter = in.Utf8("topic filter");
    topic.qos = in.U8();
    if (in.Failed()) break;
    // Neither check leaves the loop at once: the topic is still appended, the loop condition then
    // stops the reading, and Finish() turns the failure into an error, so the partial packet is
    // never returned.
    if (auto valid = ValidateTopicFilter(topic.filter); !valid) in.Fail(valid.error().Text());
    if (topic.qos > 2) in.Fail("requested QoS above 2");
    packet.topics.push_back(std::move(topic));
  }
  if (!in.Failed() && packet.topics.empty()) in.Fail("no topic filter");
  if (auto ok = in.Finish(); !ok) return ok.error();
  return packet;
}

void EncodeSuback(const Suback& packet, std::string& out) {
  wire::PutFixedHeader(out, wire::HeaderByte(PacketType::kSuback), 2 + packet.return_codes.size());
  wire::PutU16(out, packet.packet_id);
  for (auto code : packet.return_codes) out.push_back(static_cast<char>(code));
}

Result<Suback> DecodeSuback(std::uint8_t header, std::string_view body) {
  (void)header;
  wire::Reader in(PacketType::kSuback, body);
  Suback packet;
  packet.packet_id = in.U16();
  if (!in.Failed() && packet.packet_id == 0) in.Fail("packet identifier 0");
  // After a failed identifier Rest() is empty, so the loop is skipped and the first error stands.
  // Codes keep their order, since a SUBACK answers the filters of its SUBSCRIBE by position.
  for (char c : in.Rest()) {
    const auto code = static_cast<std::uint8_t>(c);
    if (code > 2 && code != kSubackFailure) {
      in.Fail("invalid return code");
      break;
    }
    packet.return_codes.push_back(code);
  }
  if (!in.Failed() && packet.return_codes.empty()) in.Fail("no return code");
  if (auto ok = in.Finish(); !ok) return ok.error();
  return packet;
}

}  // namespace valdry::net::mqtt
