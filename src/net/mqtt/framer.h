// Framer: cuts the inbound byte stream into packets, apart from any protocol state.
//
// It holds at most one packet at a time, and never more than the limits allow: a PUBLISH
// whose payload is larger than `max_payload` is read past, keeping only its topic and packet
// identifier; any other packet longer than kMaxControlBody is malformed. A broken stream
// (bad header byte, remaining length over four bytes, ...) is an error after which the
// connection must close.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/error.h"

namespace valdry::net::mqtt {

// The largest body of a packet other than PUBLISH that the client accepts (a SUBACK for
// thousands of filters fits).
inline constexpr std::size_t kMaxControlBody = 65'538;

// A whole packet: its fixed header byte and its body.
struct Frame {
  std::uint8_t header = 0;
  std::string body;
};

// A PUBLISH read past because its payload is larger than the limit.
struct OversizePublish {
  std::uint8_t header = 0;
  std::string topic;
  std::uint16_t packet_id = 0;  // 0 for QoS 0
  std::size_t payload_size = 0;
};

using Framed = std::variant<Frame, OversizePublish>;

class Framer {
 public:
  explicit Framer(std::size_t max_payload) : max_payload_(max_payload) {}

  // Consumes bytes from the front of `input` until a packet is complete (returned, with
  // `input` advanced past it) or `input` is used up (nullopt).
  Result<std::optional<Framed>> Next(std::string_view& input);
  // Forgets any partly read packet (a new connection).
  void Reset();

 private:
  enum class Stage { kHeader, kLength, kBody, kPublishHead, kSkip };

  Result<void> lengthComplete();
  Result<std::optional<Framed>> publishHeadComplete();

  std::size_t max_payload_;
  Stage stage_ = Stage::kHeader;
  std::uint8_t header_ = 0;
  std::size_t length_ = 0;     // remaining length
  int length_bytes_ = 0;       // bytes of the remaining length read so far
  std::string body_;           // the body so far (kBody, kPublishHead)
  std::size_t head_size_ = 0;  // kPublishHead: topic and identifier bytes, once known
  std::size_t skip_left_ = 0;  // kSkip: payload bytes still to pass over
  OversizePublish oversize_;   // kSkip: what is reported at the end
};

}  // namespace valdry::net::mqtt
