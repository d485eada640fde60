// Drives a Protocol with a simulated clock and records its effects in readable form.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "net/mqtt/framer.h"
#include "net/mqtt/packet.h"
#include "net/mqtt/protocol.h"

namespace valdry::net::mqtt::test {

using namespace std::chrono_literals;

// "PUBACK 3", "PUBLISH a/b q1 id=2 dup hello", "SUBSCRIBE 1 a/#:2", "PINGREQ", ...
inline std::string Describe(const Frame& frame) {
  // A packet that fails to decode is described by its error text, so it shows up as a mismatch in
  // the test's expected list.
  const auto type = TypeOf(frame.header);
  switch (type) {
    case PacketType::kConnect: {
      auto c = DecodeConnect(frame.header, frame.body);
      if (!c.ok()) return c.error().Text();
      return fmt::format("CONNECT id={} clean={} keepalive={} user={} password={}", c->client_id,
                         c->clean_session ? 1 : 0, c->keep_alive, c->username.value_or("-"),
                         c->password.value_or("-"));
    }
    case PacketType::kPublish: {
      auto p = DecodePublish(frame.header, frame.body);
      if (!p.ok()) return p.error().Text();
      // The optional parts come in a fixed order, as in "PUBLISH t q1 id=1 dup a". The payload is
      // always added after a space, so an empty one leaves a trailing space.
      std::string text = fmt::format("PUBLISH {} q{}", p->topic, p->qos);
      if (p->qos > 0) text += fmt::format(" id={}", p->packet_id);
      if (p->dup) text += " dup";
      if (p->retain) text += " retain";
      return text + " " + p->payload;
    }
    case PacketType::kSubscribe: {
      auto s = DecodeSubscribe(frame.header, frame.body);
      if (!s.ok()) return s.error().Text();
      std::string text = fmt::format("SUBSCRIBE {}", s->packet_id);
      for (const auto& t : s->topics) text += fmt::format(" {}:{}", t.filter, t.qos);
      return text;
    }
    case PacketType::kUnsubscribe: {
      auto u = DecodeUnsubscribe(frame.header, frame.body);
      if (!u.ok()) return u.error().Text();
      // Only the first filter is shown. at(0) finds one, because the decoder refuses an
      // UNSUBSCRIBE without a filter.
      return fmt::format("UNSUBSCRIBE {} {}", u->packet_id, u->filters.at(0));
    }
    case PacketType::kPingreq:
    case PacketType::kDisconnect:
      return std::string(PacketName(type));
    default: {
      auto a = DecodeAck(frame.header, frame.body);
      if (!a.ok()) return a.error().Text();
      return fmt::format("{} {}", PacketName(type), a->packet_id);
    }
  }
}

inline std::string PublishBytes(std::string_view topic, std::string_view payload, std::uint8_t qos,
                                std::uint16_t id, bool dup = false) {
  std::string out;
  // Retain is always off. For QoS 0 the encoder leaves out the identifier and DUP, so tests pass 0
  // as the id.
  EncodePublish(topic, payload, qos, false, dup, id, out);
  return out;
}

inline std::string AckBytes(PacketType type, std::uint16_t id) {
  std::string out;
  EncodeAck(Ack{type, id}, out);
  return out;
}

inline std::string ConnackBytes(bool session_present, std::uint8_t code = 0) {
  std::string out;
  EncodeConnack(Connack{session_present, code}, out);
  return out;
}

inline Options TestOptions() {
  // The tests count on these values: an idle connection pings after 15 s and is lost 5 s later,
  // and failed reconnects wait 1, 2, 4, 8, 16 and then 30 s.
  Options opts;
  opts.client_id = "dev";
  opts.username = "user";
  opts.password = "secret";
  opts.clean_session = false;
  opts.keep_alive = 15s;
  opts.ping_timeout = 5s;
  opts.connect_timeout = 30s;
  opts.write_timeout = 10s;
  opts.reconnect_delay = 1s;
  opts.max_reconnect_delay = 30s;
  // A wait is half the delay plus this share of the other half, so 1.0 gives the full 1000 ms
  // where 0.0 would give 500 ms.
  opts.random_fraction = [] { return 1.0; };  // no jitter unless a test asks for it
  return opts;
}

class Harness {
 public:
  explicit Harness(Options opts = TestOptions()) : protocol(std::move(opts)) {}

  // A test may call it directly, but the effects are then recorded only at the next Collect().
  Protocol protocol;
  // Simulated time, moved only by Advance(), so no test really waits.
  TimePoint now = TimePoint(1h);
  std::vector<std::string> written;  // packets written, described
  std::vector<std::string> events;   // everything else, described
  // A delivery left here counts as queued and is dropped by DiscardQueued. One taken with
  // Delivered() counts as running in a handler.
  std::vector<Delivery> delivered;
  std::map<OperationId, Result<void>> completed;
  // Raised before each operation, so the first is 1.
  OperationId last_op = 0;

  // Takes and clears what was written.
  std::vector<std::string> Written() { return std::exchange(written, {}); }
  std::vector<std::string> Events() { return std::exchange(events, {}); }
  std::vector<Delivery> Delivered() { return std::exchange(delivered, {}); }

  // The outcome of `op`: "ok", the error text, or "pending".
  std::string Outcome(OperationId op) const {
    auto it = completed.find(op);
    if (it == completed.end()) return "pending";
    return it->second.ok() ? "ok" : it->second.error().Text();
  }

  OperationId Connect() {
    protocol.Connect(now, ++last_op);
    Collect();
    return last_op;
  }
  // Connect, TCP up, CONNACK accepted; clears the record.
  OperationId Establish(bool session_present = false) {
    // Deliveries and outcomes are not cleared, only packets and events.
    const auto op = Connect();
    Dialed();
    Feed(ConnackBytes(session_present));
    Written();
    Events();
    return op;
  }
  void Dialed() {
    protocol.OnDialed(now);
    Collect();
  }
  void Feed(std::string_view bytes) {
    protocol.OnBytes(now, bytes);
    Collect();
  }
  void Fail(std::string text) {
    protocol.OnTransportError(now, Error(std::move(text)));
    Collect();
  }
  void Handled(const Delivery& delivery, bool acknowledge = true) {
    protocol.OnHandled(now, delivery.receipt, acknowledge);
    Collect();
  }
  OperationId Publish(std::string_view topic, std::string_view payload, std::uint8_t qos) {
    // The identifier is returned even when the publish is refused at once; Outcome() then gives
    // the error.
    protocol.Publish(now, topic, payload, qos, false, ++last_op);
    Collect();
    return last_op;
  }
  OperationId Subscribe(std::string_view filter, std::uint8_t qos) {
    protocol.Subscribe(now, filter, qos, ++last_op);
    Collect();
    return last_op;
  }
  OperationId Disconnect(Clock::duration grace) {
    protocol.Disconnect(now, grace, ++last_op);
    Collect();
    return last_op;
  }
  // Moves the clock forward by `d`, firing the timer at each deadline on the way, as the
  // Session's timer would.
  void Advance(Clock::duration d) {
    const auto target = now + d;
    // The deadline is read again after each firing, because a timer can set the next one.
    // Advance(20s) on an idle connection sends the PINGREQ at 15 s and, without an answer, loses
    // the connection at 20 s.
    for (auto next = protocol.NextDeadline(); next && *next <= target;
         next = protocol.NextDeadline()) {
      // A deadline already in the past fires now; the clock never runs backwards.
      now = std::max(now, *next);
      protocol.OnTimer(now);
      Collect();
    }
    now = target;
  }

  // Records the effects; DiscardQueued drops every delivery not handled yet, as the Session.
  void Collect() {
    // Recording an effect can call back into the protocol and produce more, so this repeats until
    // nothing is left.
    for (auto effects = protocol.TakeEffects(); !effects.empty();
         effects = protocol.TakeEffects()) {
      for (auto& effect : effects) record(effect);
    }
  }

 private:
  void record(Effect& effect) {
    std::visit(
        [this](auto& e) {
          using E = std::decay_t<decltype(e)>;
          // The branch is picked at compile time by the effect's type. A type without a branch
          // would be ignored silently.
          if constexpr (std::is_same_v<E, effect::Dial>) {
            events.push_back("dial");
          } else if constexpr (std::is_same_v<E, effect::Write>) {
            // The framer is new for each Write, so every Write must carry whole packets; one split
            // over two would not be recorded.
            Framer framer(1 << 24);
            std::string_view bytes = e.bytes;
            while (true) {
              auto next = framer.Next(bytes);
              // ASSERT works here because the lambda returns nothing. It leaves only the lambda,
              // so the remaining effects are still recorded.
              ASSERT_TRUE(next.ok()) << next.error().Text();
              if (!next->has_value()) break;
              written.push_back(Describe(std::get<Frame>(**next)));
            }
            EXPECT_TRUE(bytes.empty());
          } else if constexpr (std::is_same_v<E, effect::Close>) {
            events.push_back(e.flush ? "close flush" : "close");
            // The transport closes at once here.
            for (auto op : e.then_complete) completed.insert_or_assign(op, Ok());
          } else if constexpr (std::is_same_v<E, effect::Deliver>) {
            delivered.push_back(e.delivery);
          } else if constexpr (std::is_same_v<E, effect::DiscardQueued>) {
            events.push_back("discard");
            // The list is emptied before the calls into the protocol. Passing false reports the
            // deliveries as not handled, so they get no acknowledgement.
            auto dropped = std::exchange(delivered, {});
            for (const auto& d : dropped) protocol.OnHandled(now, d.receipt, false);
          } else if constexpr (std::is_same_v<E, effect::Complete>) {
            completed.insert_or_assign(e.op, e.result);
          } else if constexpr (std::is_same_v<E, effect::Connected>) {
            events.push_back(fmt::format("connected {}{}", e.connection,
                                         e.session_present ? " session present" : ""));
          } else if constexpr (std::is_same_v<E, effect::ConnectFailed>) {
            // Without a retry time the suffix is missing, which is how tests tell a final failure
            // from "retry in 5000ms".
            events.push_back(fmt::format(
                "connect failed: {}{}", e.error.Text(),
                e.retry_in
                    ? fmt::format(", retry in {}ms",
                                  std::chrono::duration_cast<std::chrono::milliseconds>(*e.retry_in)
                                      .count())
                    : ""));
          } else if constexpr (std::is_same_v<E, effect::AcknowledgementsConfirmed>) {
            // Identifiers follow in the order given, as in "confirmed 2 3". With "all" set the
            // text starts with "confirmed all".
            std::string text = e.all ? "confirmed all" : "confirmed";
            for (auto id : e.packet_ids) text += fmt::format(" {}", id);
            events.push_back(text);
          } else if constexpr (std::is_same_v<E, effect::PublishDowngraded>) {
            events.push_back("downgraded publish " + e.topic);
          } else if constexpr (std::is_same_v<E, effect::SubscriptionDowngraded>) {
            events.push_back(fmt::format("downgraded subscription {} {} to {}", e.filter,
                                         e.requested, e.granted));
          } else if constexpr (std::is_same_v<E, effect::ConnectionLost>) {
            // As with a failed connect, a missing "reconnect in" means that no further attempt is
            // planned.
            events.push_back(fmt::format(
                "lost: {}{}", e.error.Text(),
                e.reconnect_in ? fmt::format(", reconnect in {}ms",
                                             std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 *e.reconnect_in)
                                                 .count())
                               : ""));
          }
        },
        effect);
  }
};

}  // namespace valdry::net::mqtt::test
