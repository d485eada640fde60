// The MQTT client's input from the network: the protocol core fed with arbitrary bytes,
// interleaved with clock ticks, ends of handling, commands and connection losses. It must
// never crash, hold a payload over the limit, deliver one message twice at the same time, or
// write anything that is not a well-formed packet. Every packet decoder also gets the raw
// input, and whatever decodes must encode and decode back to the same value.
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "net/mqtt/framer.h"
#include "net/mqtt/packet.h"
#include "net/mqtt/protocol.h"

namespace mqtt = valdry::net::mqtt;
using namespace std::chrono_literals;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// One encoded packet cut into its fixed header byte and body by its own remaining length;
// nothing when the length does not cover exactly the rest of `bytes`.
std::optional<mqtt::Frame> Cut(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  std::size_t length = 0;
  std::size_t pos = 1;
  for (int shift = 0;; shift += 7) {
    if (pos >= bytes.size() || pos > 4) return std::nullopt;
    const auto byte = static_cast<std::uint8_t>(bytes[pos++]);
    length |= static_cast<std::size_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) break;
  }
  if (bytes.size() - pos != length) return std::nullopt;
  return mqtt::Frame{static_cast<std::uint8_t>(bytes[0]), std::string(bytes.substr(pos))};
}

// Decoded -> encoded -> cut -> decoded must give the same value. The cut is the packet's own,
// not the client's Framer: that one bounds what the client receives, and packets the client
// sends (a CONNECT with a 64 KB password, a SUBSCRIBE of many filters) may be longer. Within its
// limits the Framer must cut the packet the same way.
template <typename Packet, typename Encode, typename Decode>
void RoundTrip(const valdry::Result<Packet>& decoded, Encode encode, Decode decode) {
  if (!decoded.ok()) return;
  std::string bytes;
  encode(*decoded, bytes);
  const auto cut = Cut(bytes);
  Check(cut.has_value());
  auto again = decode(cut->header, cut->body);
  Check(again.ok() && *again == *decoded);
  if (mqtt::TypeOf(cut->header) != mqtt::PacketType::kPublish &&
      cut->body.size() > mqtt::kMaxControlBody) {
    return;
  }
  mqtt::Framer framer(1 << 28);
  std::string_view in = bytes;
  auto framed = framer.Next(in);
  Check(framed.ok() && framed->has_value() && in.empty());
  const auto& frame = std::get<mqtt::Frame>(**framed);
  Check(frame.header == cut->header && frame.body == cut->body);
}

// The decoder of the packet type that the first byte names, as a peer would pick it.
void FuzzDecoders(std::string_view input) {
  if (input.empty()) return;
  const auto header = static_cast<std::uint8_t>(input[0]);
  const auto body = input.substr(1);
  switch (mqtt::TypeOf(header)) {
    case mqtt::PacketType::kConnect:
      return RoundTrip(mqtt::DecodeConnect(header, body), mqtt::EncodeConnect, mqtt::DecodeConnect);
    case mqtt::PacketType::kConnack:
      return RoundTrip(mqtt::DecodeConnack(header, body), mqtt::EncodeConnack, mqtt::DecodeConnack);
    case mqtt::PacketType::kPublish:
      return RoundTrip(
          mqtt::DecodePublish(header, body),
          static_cast<void (*)(const mqtt::Publish&, std::string&)>(mqtt::EncodePublish),
          mqtt::DecodePublish);
    case mqtt::PacketType::kPuback:
    case mqtt::PacketType::kPubrec:
    case mqtt::PacketType::kPubrel:
    case mqtt::PacketType::kPubcomp:
    case mqtt::PacketType::kUnsuback:
      if (!mqtt::CheckHeader(header).ok()) return;
      return RoundTrip(mqtt::DecodeAck(header, body), mqtt::EncodeAck, mqtt::DecodeAck);
    case mqtt::PacketType::kSubscribe:
      return RoundTrip(mqtt::DecodeSubscribe(header, body), mqtt::EncodeSubscribe,
                       mqtt::DecodeSubscribe);
    case mqtt::PacketType::kSuback:
      return RoundTrip(mqtt::DecodeSuback(header, body), mqtt::EncodeSuback, mqtt::DecodeSuback);
    case mqtt::PacketType::kUnsubscribe:
      return RoundTrip(mqtt::DecodeUnsubscribe(header, body), mqtt::EncodeUnsubscribe,
                       mqtt::DecodeUnsubscribe);
    default:
      return;
  }
}

// Everything the client writes must be a well-formed packet of a kind a client sends.
void CheckWritten(std::string_view bytes) {
  mqtt::Framer framer(1 << 28);
  while (!bytes.empty()) {
    auto next = framer.Next(bytes);
    Check(next.ok() && next->has_value());
    const auto& frame = std::get<mqtt::Frame>(**next);
    switch (mqtt::TypeOf(frame.header)) {
      case mqtt::PacketType::kConnect:
        Check(mqtt::DecodeConnect(frame.header, frame.body).ok());
        break;
      case mqtt::PacketType::kPublish:
        Check(mqtt::DecodePublish(frame.header, frame.body).ok());
        break;
      case mqtt::PacketType::kPuback:
      case mqtt::PacketType::kPubrec:
      case mqtt::PacketType::kPubrel:
      case mqtt::PacketType::kPubcomp:
        Check(mqtt::DecodeAck(frame.header, frame.body).ok());
        break;
      case mqtt::PacketType::kSubscribe:
        Check(mqtt::DecodeSubscribe(frame.header, frame.body).ok());
        break;
      case mqtt::PacketType::kUnsubscribe:
        Check(mqtt::DecodeUnsubscribe(frame.header, frame.body).ok());
        break;
      case mqtt::PacketType::kPingreq:
      case mqtt::PacketType::kDisconnect:
        Check(frame.body.empty());
        break;
      default:
        Check(false);
    }
  }
}

struct Outstanding {
  mqtt::Delivery delivery;
  bool orphan_eligible = false;  // a connection without the session came after it
};

class Driver {
 public:
  Driver(const mqtt::Options& opts, bool session_present)
      : opts_(opts), protocol_(opts), session_present_(session_present) {}

  void Run(std::string_view script) {
    protocol_.Connect(now_, ++op_);
    drain();
    while (!script.empty()) {
      const auto c = static_cast<std::uint8_t>(script[0]);
      script.remove_prefix(1);
      const unsigned arg = c >> 3;
      switch (c & 7) {
        case 0:
        case 1:
        case 2:
        case 3: {  // inbound bytes
          const auto n = std::min<std::size_t>(script.size(), arg * 4 + 1);
          protocol_.OnBytes(now_, script.substr(0, n));
          script.remove_prefix(n);
          break;
        }
        case 4:  // time passes
          now_ += std::chrono::milliseconds(arg * arg * 97);
          protocol_.OnTimer(now_);
          break;
        case 5:  // a handler returns
          if (!handling_.empty()) {
            const auto receipt = handling_.front().delivery.receipt;
            handling_.pop_front();
            protocol_.OnHandled(now_, receipt, (arg & 1) == 0);
          } else if (!queued_.empty()) {
            handling_.push_back(queued_.front());
            queued_.pop_front();
          }
          break;
        case 6:  // a command
          command(arg);
          break;
        case 7:  // the connection breaks, or its write stalls or completes
          if (arg % 3 == 0) protocol_.OnTransportError(now_, valdry::Error("reset"));
          if (arg % 3 == 1) protocol_.OnWriteStarted(now_);
          if (arg % 3 == 2) protocol_.OnWriteFinished(now_);
          break;
      }
      drain();
    }
  }

 private:
  void command(unsigned arg) {
    const auto qos = static_cast<std::uint8_t>(arg % 3);
    switch (arg / 3 % 5) {
      case 0:
        protocol_.Publish(now_, "out/topic", std::string(arg, 'p'), qos, arg & 1, ++op_);
        break;
      case 1:
        protocol_.Subscribe(now_, arg & 1 ? "in/#" : "in/+/x", qos, ++op_);
        break;
      case 2:
        protocol_.Unsubscribe(now_, "in/#", ++op_);
        break;
      case 3:
        protocol_.Disconnect(now_, std::chrono::milliseconds(arg * 50), ++op_);
        break;
      case 4:
        protocol_.Connect(now_, ++op_);
        break;
    }
  }

  void drain() {
    for (auto effects = protocol_.TakeEffects(); !effects.empty();
         effects = protocol_.TakeEffects()) {
      for (auto& effect : effects) apply(effect);
    }
  }

  void apply(mqtt::Effect& effect) {
    if (auto* write = std::get_if<mqtt::effect::Write>(&effect)) {
      CheckWritten(write->bytes);
    } else if (std::holds_alternative<mqtt::effect::Dial>(effect)) {
      // The TCP connection comes up at once, and the broker accepts.
      protocol_.OnDialed(now_);
      std::string connack;
      mqtt::EncodeConnack(mqtt::Connack{session_present_, 0}, connack);
      protocol_.OnBytes(now_, connack);
    } else if (auto* connected = std::get_if<mqtt::effect::Connected>(&effect)) {
      if (!connected->session_present) {
        for (auto& o : queued_) o.orphan_eligible = true;
        for (auto& o : handling_) o.orphan_eligible = true;
      }
    } else if (auto* deliver = std::get_if<mqtt::effect::Deliver>(&effect)) {
      const auto& d = deliver->delivery;
      Check(d.message.payload.size() <= opts_.max_message_size);
      Check(d.oversize.has_value() == false || *d.oversize > opts_.max_message_size);
      if (d.receipt.qos > 0) {
        for (const auto* list : {&queued_, &handling_}) {
          for (const auto& o : *list) {
            Check(o.delivery.receipt.qos == 0 || o.orphan_eligible ||
                  o.delivery.receipt.packet_id != d.receipt.packet_id);
          }
        }
      }
      queued_.push_back({d, false});
    } else if (std::holds_alternative<mqtt::effect::DiscardQueued>(effect)) {
      auto dropped = std::move(queued_);
      queued_.clear();
      for (const auto& o : dropped) protocol_.OnHandled(now_, o.delivery.receipt, false);
    }
  }

  mqtt::Options opts_;
  mqtt::Protocol protocol_;
  bool session_present_;
  mqtt::TimePoint now_ = mqtt::TimePoint(1h);
  mqtt::OperationId op_ = 0;
  std::deque<Outstanding> queued_;    // delivered, handler not started
  std::deque<Outstanding> handling_;  // in a handler
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  FuzzDecoders(input);
  if (input.empty()) return 0;
  const auto setup = static_cast<std::uint8_t>(input[0]);
  input.remove_prefix(1);
  mqtt::Options opts;
  opts.client_id = "fuzz";
  opts.clean_session = setup & 1;
  opts.keep_alive = std::chrono::seconds(setup & 2 ? 15 : 0);
  opts.ping_timeout = 5s;
  opts.connect_retry = setup & 4;
  opts.auto_reconnect = setup & 8;
  // Bit 128 takes the program's own payload limit, so that large PUBLISHes are held and
  // handed over, not only read past as they are above the small limits.
  opts.max_message_size = setup & 16 ? 16 : setup & 128 ? mqtt::Options{}.max_message_size : 4096;
  opts.max_queued_bytes = setup & 32 ? 64 : 1 << 20;
  opts.random_fraction = [] { return 0.5; };  // fixed jitter: an input replays the same way
  // As the device link runs it: the PINGREQs that confirm acknowledgements go out too.
  opts.on_acknowledgements_confirmed = [](const std::vector<std::uint16_t>&, bool) {};
  Driver(opts, setup & 64).Run(input);
  return 0;
}
