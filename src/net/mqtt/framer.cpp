/*
 * Cuts a byte stream that arrives in arbitrary pieces into MQTT packets with a state machine that
 * can stop after any byte and go on with the next piece. A packet passes from its header byte
 * through its length to its body; a PUBLISH longer than the payload limit first has its topic and
 * identifier read, which settles whether it is held whole or skipped. All progress is kept in
 * members, so one Framer serves one connection at a time and needs Reset() before the next.
 */
#include "net/mqtt/framer.h"

#include <algorithm>

#include <fmt/format.h>

#include "net/mqtt/packet.h"
#include "net/mqtt/topic.h"
#include "net/mqtt/wire.h"

namespace valdry::net::mqtt {
namespace {

// Moves up to `want` bytes from the front of `input` to `body`; fewer when the input runs out, so
// callers compare the body's size afterwards.
std::size_t TakeInto(std::string& body, std::string_view& input, std::size_t want) {
  const auto n = std::min(want, input.size());
  body.append(input.substr(0, n));
  input.remove_prefix(n);
  return n;
}

}  // namespace

void Framer::Reset() {
  stage_ = Stage::kHeader;
  body_.clear();
  body_.shrink_to_fit();
  length_ = 0;
  length_bytes_ = 0;
  head_size_ = 0;
  skip_left_ = 0;
}

Result<std::optional<Framed>> Framer::Next(std::string_view& input) {
  // The second condition lets a body that needs no more bytes finish on empty input. A PINGRESP
  // (0xD0 0x00) would otherwise be held back until the next packet's first byte came.
  while (!input.empty() || (stage_ == Stage::kBody && body_.size() == length_)) {
    switch (stage_) {
      case Stage::kHeader: {
        header_ = static_cast<std::uint8_t>(input[0]);
        input.remove_prefix(1);
        if (auto ok = CheckHeader(header_); !ok) return ok.error();
        stage_ = Stage::kLength;
        length_ = 0;
        length_bytes_ = 0;
        break;
      }
      case Stage::kLength: {
        const auto digit = static_cast<std::uint8_t>(input[0]);
        input.remove_prefix(1);
        // Seven bits per byte, lowest group first: 0xC1 0x02 gives 65 + (2 << 7) = 321. The top
        // bit announces another byte, which a fourth byte may not do.
        length_ |= static_cast<std::size_t>(digit & 0x7F) << (7 * length_bytes_);
        ++length_bytes_;
        if (digit & 0x80) {
          if (length_bytes_ == 4) {
            return Malformed(TypeOf(header_), "remaining length longer than 4 bytes");
          }
          break;
        }
        if (auto ok = lengthComplete(); !ok) return ok.error();
        break;
      }
      case Stage::kBody: {
        TakeInto(body_, input, length_ - body_.size());
        if (body_.size() < length_) break;
        stage_ = Stage::kHeader;
        Frame frame{header_, std::move(body_)};
        // A moved-from string has an unspecified value, so it is replaced before the next packet
        // uses it.
        body_ = std::string();
        return std::optional<Framed>(std::move(frame));
      }
      case Stage::kPublishHead: {
        const auto want = head_size_ ? head_size_ : 2;
        TakeInto(body_, input, want - body_.size());
        if (body_.size() < want) break;
        auto done = publishHeadComplete();
        if (!done.ok() || done->has_value()) return done;
        break;
      }
      case Stage::kSkip: {
        const auto n = std::min(skip_left_, input.size());
        input.remove_prefix(n);
        skip_left_ -= n;
        if (skip_left_ > 0) break;
        stage_ = Stage::kHeader;
        return std::optional<Framed>(std::move(oversize_));
      }
    }
  }
  return std::optional<Framed>();
}

Result<void> Framer::lengthComplete() {
  body_.clear();
  head_size_ = 0;
  if (TypeOf(header_) != PacketType::kPublish) {
    if (length_ > kMaxControlBody) {
      return Malformed(TypeOf(header_), fmt::format("body of {} bytes is too long", length_));
    }
    stage_ = Stage::kBody;
    return Ok();
  }
  // A PUBLISH whose whole body fits the payload limit is held; otherwise its head decides.
  stage_ = length_ <= max_payload_ ? Stage::kBody : Stage::kPublishHead;
  return Ok();
}

// Runs twice for a long PUBLISH: first with the 2 length bytes of the topic, to work out the
// head's size, then with the whole head, to choose between holding and skipping.
Result<std::optional<Framed>> Framer::publishHeadComplete() {
  const std::uint8_t qos = (header_ >> 1) & 0x03;
  if (head_size_ == 0) {
    const std::size_t topic_length =
        (static_cast<std::uint8_t>(body_[0]) << 8) | static_cast<std::uint8_t>(body_[1]);
    head_size_ = 2 + topic_length + (qos > 0 ? 2 : 0);
    if (head_size_ > length_) {
      return Malformed(PacketType::kPublish, "topic runs past the end of the packet");
    }
    return std::optional<Framed>();  // read the rest of the head
  }
  // With a limit of 100, a QoS 1 packet of 110 bytes and a 10-byte topic has a head of 2 + 10 + 2
  // = 14 and a payload of 96, so it is held. The head already in body_ stays there as the start of
  // the body.
  const std::size_t payload_size = length_ - head_size_;
  if (payload_size <= max_payload_) {
    stage_ = Stage::kBody;  // small enough after all: hold it whole
    return std::optional<Framed>();
  }
  wire::Reader in(PacketType::kPublish, body_);
  oversize_ = OversizePublish{header_, std::string(in.Utf8("topic name")), 0, payload_size};
  if (qos > 0) {
    oversize_.packet_id = in.U16();
    if (!in.Failed() && oversize_.packet_id == 0) in.Fail("packet identifier 0");
  }
  // A skipped packet is not returned as a Frame for DecodePublish, so its topic and identifier are
  // checked here.
  if (!in.Failed()) {
    if (auto valid = ValidateTopicName(oversize_.topic); !valid) in.Fail(valid.error().Text());
  }
  if (auto ok = in.Finish(); !ok) return ok.error();
  body_.clear();
  body_.shrink_to_fit();
  skip_left_ = payload_size;
  stage_ = Stage::kSkip;
  if (skip_left_ == 0) {  // cannot happen with a payload over the limit, but keep the state sane
    stage_ = Stage::kHeader;
    return std::optional<Framed>(std::move(oversize_));
  }
  return std::optional<Framed>();
}

}  // namespace valdry::net::mqtt
