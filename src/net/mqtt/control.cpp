// PINGREQ, PINGRESP and DISCONNECT: a fixed header and nothing else.
#include "net/mqtt/packet.h"
#include "net/mqtt/wire.h"

namespace valdry::net::mqtt {

void EncodeEmpty(PacketType type, std::string& out) {
  wire::PutFixedHeader(out, wire::HeaderByte(type), 0);
}

Result<void> DecodeEmpty(std::uint8_t header, std::string_view body) {
  if (!body.empty()) return Malformed(TypeOf(header), "has a body");
  return Ok();
}

}  // namespace valdry::net::mqtt
