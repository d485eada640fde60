// UNSUBSCRIBE; its answer UNSUBACK has the form of the publish acknowledgements (pub_ack.cpp).
#include "net/mqtt/packet.h"
#include "net/mqtt/topic.h"
#include "net/mqtt/wire.h"

namespace valdry::net::mqtt {

// Each filter takes its two-byte length and its bytes, with no QoS byte: "a/b" alone gives a
// remaining length of 2 + 2 + 3 = 7.
void EncodeUnsubscribe(const Unsubscribe& packet, std::string& out) {
  std::size_t remaining = 2;
  for (const auto& filter : packet.filters) remaining += 2 + filter.size();
  wire::PutFixedHeader(out, wire::HeaderByte(PacketType::kUnsubscribe, 0x02), remaining);
  wire::PutU16(out, packet.packet_id);
  for (const auto& filter : packet.filters) wire::PutString(out, filter);
}

Result<Unsubscribe> DecodeUnsubscribe(std::uint8_t header, std::string_view body) {
  (void)header;
  wire::Reader in(PacketType::kUnsubscribe, body);
  Unsubscribe packet;
  packet.packet_id = in.U16();
  if (!in.Failed() && packet.packet_id == 0) in.Fail("packet identifier 0");
  // Both conditions are needed: a failed reader consumes nothing more, so AtEnd() alone might
  // never become true.
  while (!in.Failed() && !in.AtEnd()) {
    // Utf8() returns a view into `body`; the copy lets the packet outlive that buffer.
    std::string filter(in.Utf8("topic filter"));
    if (in.Failed()) break;
    if (auto valid = ValidateTopicFilter(filter); !valid) in.Fail(valid.error().Text());
    packet.filters.push_back(std::move(filter));
  }
  // An UNSUBSCRIBE that holds only its identifier is malformed.
  if (!in.Failed() && packet.filters.empty()) in.Fail("no topic filter");
  if (auto ok = in.Finish(); !ok) return ok.error();
  return packet;
}

}  // namespace valdry::net::mqtt
