// PUBACK, PUBREC, PUBREL, PUBCOMP, and UNSUBACK which has the same form: a packet identifier.
#include "net/mqtt/packet.h"
#include "net/mqtt/wire.h"

namespace valdry::net::mqtt {

void EncodeAck(const Ack& packet, std::string& out) {
  const auto header = wire::HeaderByte(packet.type, packet.type == PacketType::kPubrel ? 0x02 : 0);
  wire::PutFixedHeader(out, header, 2);
  wire::PutU16(out, packet.packet_id);
}

Result<Ack> DecodeAck(std::uint8_t header, std::string_view body) {
  wire::Reader in(TypeOf(header), body);
  Ack packet{TypeOf(header), in.U16()};
  if (!in.Failed() && packet.packet_id == 0) in.Fail("packet identifier 0");
  if (!in.AtEnd()) in.Fail("longer than 2 bytes");
  if (auto ok = in.Finish(); !ok) return ok.error();
  return packet;
}

}  // namespace valdry::net::mqtt
