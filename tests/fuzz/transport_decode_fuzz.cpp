// What the broker's side of the link sends before and around MQTT, any bytes: a proxy's or a
// broker's HTTP answer head and the broker's WebSocket frames, cut into pieces at a point
// the input chooses; and the settings' URLs. Nothing crashes, a frame never exceeds its
// limit, a read head always has a status.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/broker_address.h"
#include "net/transport/http_head.h"
#include "net/transport/proxy.h"
#include "net/transport/stream.h"
#include "net/transport/websocket.h"

using namespace valdry;
using namespace valdry::net::transport;

namespace {

constexpr std::uint64_t kSmallFrameLimit = 64 * 1024;

void Frames(std::string_view bytes, std::size_t cut, std::uint64_t limit) {
  websocket::FrameDecoder decoder(limit);
  for (std::string_view piece : {bytes.substr(0, cut), bytes.substr(cut)}) {
    decoder.Feed(piece);
    while (true) {
      auto next = decoder.Next();
      if (!next.ok() || !*next) break;
      if ((*next)->payload.size() > limit) std::abort();
    }
  }
}

void Head(std::string_view bytes, std::size_t cut) {
  ResponseHeadReader reader;
  auto first = reader.Feed(bytes.substr(0, cut));
  if (!first.ok()) return;
  auto done = *first ? first : reader.Feed(bytes.substr(cut));
  if (done.ok() && *done) {
    if (reader.Head().status < 100 || reader.Head().status > 999) std::abort();
    (void)websocket::CheckUpgrade(reader.Head(), "dGhlIHNhbXBsZSBub25jZQ==");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 2), size - 2);
  const std::size_t cut = bytes.empty() ? 0 : data[1] % (bytes.size() + 1);
  switch (data[0] % 4) {
    case 0:  // bit 2: the program's frame limit (frames with 64-bit lengths pass), else 64 KiB
      Frames(bytes, cut, data[0] & 4 ? StreamOptions{}.max_frame_size : kSmallFrameLimit);
      break;
    case 1:
      Head(bytes, cut);
      break;
    case 2:
      if (auto address = ParseBrokerUrl(bytes); address.ok()) {
        const auto nodes = address->Nodes();
        if (nodes.size() > kMaxBrokerNodes) std::abort();
        for (const auto& node : nodes) {
          if (node.host.empty() || node.port == 0) std::abort();
        }
        // What the logs show reads back as the same broker.
        const auto again = ParseBrokerUrl(FormatBrokerUrl(*address));
        if (!again.ok() || !(*again == *address)) std::abort();
      }
      break;
    default:
      (void)ParseProxyUrl(bytes);
      (void)NoProxyMatches(bytes, "broker.example");
      break;
  }
  return 0;
}
