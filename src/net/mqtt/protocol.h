// Protocol: the client side of an MQTT 3.1.1 session as a state machine that does no I/O.
//
// The Session drives it on its network thread; the unit tests drive it directly. In go
// commands (Connect, Subscribe, Publish, ...), transport events (OnDialed, OnBytes,
// OnTransportError, write progress), the end of a message's handling (OnHandled) and the
// passing of time (OnTimer); every call passes the current time. Out come effects, taken
// with TakeEffects() after each call: open a connection, write bytes, close, hand a message
// to its handler, finish an operation, report a connect or a loss. NextDeadline() says when
// OnTimer is due next. Not thread-safe: one thread calls everything.
//
// Inbound QoS 1/2 messages are acknowledged (PUBACK/PUBREC) only through OnHandled, after
// their handler returned; a message the broker sends again while its first copy is still in
// delivery is not delivered twice. The acknowledgement goes out on whichever connection is
// up when handling ends (or on the next one that resumes the session). At most
// kMaxAwaitingRelease QoS 2 messages wait for the broker's PUBREL at a time: later PUBRECs
// are held back, in order of arrival, until a release comes (see the constant).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"
#include "net/mqtt/framer.h"
#include "net/mqtt/options.h"
#include "net/mqtt/packet.h"

namespace valdry::net::mqtt {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using OperationId = std::uint64_t;

// How many QoS 2 messages received may wait for the broker's PUBREL at once; the PUBRECs of
// further handled messages wait, in order, until releases come in. Without the bound a
// burst of handled messages sends a burst of PUBRECs, and a broker that looks up each
// acknowledgement in its list of unfinished messages (mosquitto 2.0 walks it from the
// oldest) pays for every message still unreleased ahead of it: receiving 20,000 queued
// messages cost mosquitto three times the CPU. A bound of 20 (its usual window) left our side
// waiting on round trips; from about 60 up the broker's own pace sets the speed
// (docs/notes/mosquitto.md).
inline constexpr std::size_t kMaxAwaitingRelease = 100;

// What the Session hands back to OnHandled when a message's handling ended.
struct Receipt {
  std::uint64_t seq = 0;        // delivery number, unique per Protocol
  std::uint16_t packet_id = 0;  // 0 for QoS 0
  std::uint8_t qos = 0;
  std::size_t bytes = 0;  // counted against max_queued_bytes while in delivery
};

// An inbound message for the handler of its topic.
struct Delivery {
  Receipt receipt;
  std::uint64_t connection = 0;  // the connection it arrived on (effect::Connected numbers)
  Message message;
  // Set for a PUBLISH larger than max_message_size: the payload's size; the message has no
  // payload and is not handled, only reported and acknowledged.
  std::optional<std::size_t> oversize;
};

namespace effect {
// Open a connection to the broker; answer OnDialed or OnTransportError, and OnDialling and
// OnReached for each node tried on the way.
struct Dial {};
struct Write {
  std::string bytes;  // append to the connection's output
};
struct Close {
  // Write what is pending (a DISCONNECT), then wait for the broker to close its end.
  bool flush = false;
  // Disconnect operations that finish, successfully, once the connection is closed.
  std::vector<OperationId> then_complete;
};
struct Deliver {
  Delivery delivery;
};
// Drop every delivery not yet handed to its handler, telling OnHandled(..., false) of each.
struct DiscardQueued {};
struct Complete {
  OperationId op = 0;
  Result<void> result;
};
struct Connected {
  std::uint64_t connection = 0;  // 1 for the first connection of this Protocol, then 2, ...
  bool session_present = false;
};
struct ConnectFailed {
  Error error;
  std::optional<Clock::duration> retry_in;  // none: the Protocol gave up (now idle)
};
struct ConnectionLost {
  Error error;
  std::optional<Clock::duration> reconnect_in;  // none: no automatic reconnect (now idle)
};
// The broker answered a QoS 2 PUBLISH of ours with PUBACK: it took the message at QoS 1, and
// the publish completed. Reported for the first such answer of each connection.
struct PublishDowngraded {
  std::string topic;
};
// The broker granted a subscription a lower QoS than asked; the subscription works at the
// granted QoS. Reported for each such SUBACK.
struct SubscriptionDowngraded {
  std::string filter;
  std::uint8_t requested = 0;
  std::uint8_t granted = 0;
};
// Acknowledgements of inbound messages that the broker has provably received (only with
// Options::on_acknowledgements_confirmed): the PINGRESP to a PINGREQ sent after a QoS 1
// message's PUBACK or a QoS 2 message's PUBCOMP. `all`: the broker holds no session of ours, so
// it sends none of the earlier messages again. Reported before the Connected of that
// connection.
struct AcknowledgementsConfirmed {
  std::vector<std::uint16_t> packet_ids;
  bool all = false;
};
}  // namespace effect

using Effect =
    std::variant<effect::Dial, effect::Write, effect::Close, effect::Deliver, effect::DiscardQueued,
                 effect::Complete, effect::Connected, effect::ConnectFailed, effect::ConnectionLost,
                 effect::PublishDowngraded, effect::SubscriptionDowngraded,
                 effect::AcknowledgementsConfirmed>;

class Protocol {
 public:
  explicit Protocol(Options options);

  // Starts connecting when idle; `op` completes once connected, or with the error of the
  // attempt when connect_retry is off. A disconnect in its grace period ends at once first.
  void Connect(TimePoint now, OperationId op);
  // Ends the session: abandons a connect attempt at once; on a connection, stops starting
  // new deliveries and waits up to `grace` for outstanding exchanges and a running handler,
  // then sends DISCONNECT and closes. `op` completes when idle.
  void Disconnect(TimePoint now, Clock::duration grace, OperationId op);
  // `op` completes with the SUBACK ("subscription refused" for a failure code).
  void Subscribe(TimePoint now, std::string_view filter, std::uint8_t qos, OperationId op);
  void Unsubscribe(TimePoint now, std::string_view filter, OperationId op);
  // QoS 0 completes once written; QoS 1 on PUBACK, QoS 2 on PUBCOMP (or on PUBACK from a
  // broker that takes QoS 2 messages at QoS 1). QoS 1/2 publishes made while reconnecting
  // wait for the connection; all are resent after a reconnect.
  void Publish(TimePoint now, std::string_view topic, std::string_view payload, std::uint8_t qos,
               bool retain, OperationId op);

  // The stream tries a broker node (a broker may have several, tried in turn): the connect
  // time-out, which covers TCP and the handshakes together, counts from here. While a node's
  // TCP connection is pending the stream's own per-node limit applies; OnReached (the TCP
  // connection is up) arms ours. For a stream that reports neither, it counts from the
  // attempt's start.
  void OnDialling(TimePoint now);
  void OnReached(TimePoint now);
  void OnDialed(TimePoint now);
  void OnBytes(TimePoint now, std::string_view bytes);
  // The connection attempt or the connection failed (`cause`: reset, EOF, dial failure).
  void OnTransportError(TimePoint now, const Error& cause);
  // A write of pending output began / all output was written.
  void OnWriteStarted(TimePoint now);
  void OnWriteFinished(TimePoint now);
  // The handling of a delivery ended; `acknowledge` false leaves the message unacknowledged
  // (no handler for its topic, or discarded), so the broker keeps it for a later connection.
  void OnHandled(TimePoint now, const Receipt& receipt, bool acknowledge);
  void OnTimer(TimePoint now);

  std::vector<Effect> TakeEffects();
  // When OnTimer is due next; none while nothing is timed.
  std::optional<TimePoint> NextDeadline() const;
  // Whether the connection should be read now (not while too many bytes are in delivery).
  bool WantsRead() const;
  // True from Connect until the Protocol stopped trying: after Disconnect, after a failed
  // attempt with connect_retry off, after a lost connection with auto_reconnect off.
  bool IsActive() const { return state_ != State::kIdle; }
  bool IsConnected() const { return state_ == State::kConnected; }

 private:
  enum class State { kIdle, kWaiting, kDialing, kHandshake, kConnected, kClosing };

  // A QoS 1/2 message received and not yet completely acknowledged.
  struct Inbound {
    enum class Stage { kInDelivery, kAckPending, kAwaitingRelease };
    std::uint64_t seq = 0;
    std::uint8_t qos = 1;
    Stage stage = Stage::kInDelivery;
    std::uint64_t connection = 0;
    bool orphaned = false;  // the broker lost the session: handle, but never acknowledge
  };
  // A QoS 1/2 publish of ours awaiting PUBACK, or PUBREC then PUBCOMP.
  struct Outbound {
    OperationId op = 0;
    std::uint64_t order = 0;
    std::string topic;
    std::string payload;
    std::uint8_t qos = 1;
    bool retain = false;
    bool sent = false;      // went out at least once (resent with DUP)
    bool released = false;  // PUBREC came, PUBREL sent
  };
  // A SUBSCRIBE or UNSUBSCRIBE awaiting its answer.
  struct Request {
    PacketType answer = PacketType::kSuback;
    OperationId op = 0;
    std::string filter;    // SUBSCRIBE only
    std::uint8_t qos = 0;  // SUBSCRIBE only: the QoS asked for
  };

  void emit(Effect effect);
  void write(std::string bytes);
  void complete(OperationId op, Result<void> result);

  void startAttempt();
  void attemptFailed(const Error& cause);
  void connectionBroken(const Error& cause);
  void scheduleAttempt(Clock::duration delay);
  Clock::duration nextReconnectDelay();
  Clock::duration lastingAfter() const;
  void goIdle(const Error& cause);
  void maybeFinishClose();
  void finishClose(bool send_disconnect);
  bool outstandingWork() const;
  std::optional<std::uint16_t> allocatePacketId();

  // Inbound packets: one dispatch switch, one handler per packet type.
  void dispatch(Framed framed);
  void handleConnack(const Connack& connack);
  void handlePublish(mqtt::Publish publish);
  void handleOversize(OversizePublish oversize);
  void receive(std::uint8_t qos, std::uint16_t packet_id, bool dup, Delivery delivery);
  void handlePuback(std::uint16_t id);
  void handlePubrec(std::uint16_t id);
  void handlePubrel(std::uint16_t id);
  void handlePubcomp(std::uint16_t id);
  void handleSuback(const Suback& suback);
  void handleUnsuback(std::uint16_t id);
  void restoreSession(bool session_present);
  void acknowledge(std::map<std::uint16_t, Inbound>::iterator entry);
  void sendHeldPubrecs();
  void sendAck(PacketType type, std::uint16_t id);
  void sendPing();
  void expectConfirmation(std::uint16_t id);
  void handlePingresp();
  void forgetPing();
  bool confirmsAcknowledgements() const;
  bool readPaused() const;

  Options opts_;
  Framer framer_;
  std::vector<Effect> effects_;
  TimePoint now_{};
  State state_ = State::kIdle;

  // Connecting.
  std::vector<OperationId> pending_connects_;
  std::vector<OperationId> pending_disconnects_;
  bool ever_connected_ = false;        // since the last Connect(): reconnects, not connect retries
  Clock::duration reconnect_delay_{};  // before jitter
  std::function<double()> random_fraction_;
  TimePoint connected_at_{};
  TimePoint wait_until_{};         // kWaiting
  TimePoint node_dial_started_{};  // kDialing: the current node's
  bool deadline_armed_ = false;    // kDialing: the deadline below applies
  TimePoint attempt_deadline_{};   // kDialing once armed, kHandshake
  TimePoint close_deadline_{};     // kClosing
  std::uint64_t connection_ = 0;
  std::uint64_t downgrade_reported_ = 0;  // the last connection a PublishDowngraded was for

  // Keep-alive and writes.
  TimePoint last_sent_{};
  TimePoint last_received_{};
  std::optional<TimePoint> ping_sent_;
  // Identifiers whose PUBACK or PUBCOMP went out after the last PINGREQ, and those covered by
  // the PINGREQ that awaits its PINGRESP (only when acknowledgements are confirmed).
  std::vector<std::uint16_t> acks_before_next_ping_;
  std::vector<std::uint16_t> acks_behind_ping_;
  TimePoint read_resumed_{};
  std::optional<TimePoint> write_started_;

  // Inbound.
  std::map<std::uint16_t, Inbound> inbound_;
  // QoS 1 identifiers acknowledged on this connection for messages of an earlier one: the
  // broker's resend (DUP) of such a message is acknowledged again, not delivered again.
  std::set<std::uint16_t> acked_here_;
  std::uint64_t seq_ = 0;
  std::size_t in_delivery_ = 0;
  // QoS 2 messages of the current connection whose PUBREC went out and whose PUBREL has not
  // come yet, and the handled ones whose PUBREC waits for the count to drop (oldest first;
  // their stage is kAckPending).
  std::size_t awaiting_release_ = 0;
  std::deque<std::uint16_t> held_pubrecs_;
  std::size_t queued_bytes_ = 0;

  // Outbound.
  std::map<std::uint16_t, Outbound> outbound_;
  std::map<std::uint16_t, Request> requests_;
  std::uint16_t next_id_ = 1;
  std::uint64_t order_ = 0;
};

}  // namespace valdry::net::mqtt
