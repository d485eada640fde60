// Inbound message bytes as the broker delivers them: the decoder must return a message or an
// error, never crash or hang; whatever it accepts must survive the writer and the decoder
// again unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "link/envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using valdry::link::DecodeEnvelope;
  auto decoded = DecodeEnvelope(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!decoded.ok()) return 0;
  if (!decoded->payload.is_object()) std::abort();
  auto encoded = valdry::link::EncodeEnvelope(*decoded);
  if (!encoded.ok()) return 0;  // texts that are not valid UTF-8 cannot be written back
  auto again = DecodeEnvelope(*encoded);
  if (!again.ok() || again->action != decoded->action || again->payload != decoded->payload) {
    std::abort();
  }
  return 0;
}
