/*
 * Runs the client side of an MQTT session as a state machine that does no I/O and reads no clock:
 * commands, socket events and timer calls come in with the current time, and what has to be done
 * is queued as effects for the caller to collect with TakeEffects() and carry out in order. The
 * state goes from idle through dialing and handshake to connected, then to waiting after a loss or
 * to closing on Disconnect(). Unfinished publishes and inbound exchanges outlive a connection and
 * are taken up again after the next CONNACK, while subscribe and unsubscribe requests fail with
 * it. Every entry point must store `now` in now_ before it calls a helper, since the helpers
 * compute deadlines from it.
 */
#include "net/mqtt/protocol.h"

#include <algorithm>
#include <memory>
#include <random>
#include <utility>

#include <fmt/format.h>

#include "net/mqtt/topic.h"

namespace valdry::net::mqtt {
namespace {

Error NotConnected() { return Error("not connected"); }

// What a message in delivery costs beyond its topic and payload (the queue entry, the
// bookkeeping), so that a flood of empty messages is bounded as well.
constexpr std::size_t kDeliveryOverhead = 256;

// std::function needs a copyable target, so the engine sits behind a shared_ptr; copies of the
// function then draw from one sequence instead of repeating each other's numbers.
std::function<double()> SystemRandomFraction() {
  auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
  return [engine] { return std::uniform_real_distribution<double>(0.0, 1.0)(*engine); };
}

}  // namespace

// The later members are built from opts_, not from the moved-from parameter, so opts_ has to be
// declared before them in the class.
Protocol::Protocol(Options options)
    : opts_(std::move(options)),
      framer_(opts_.max_message_size),
      reconnect_delay_(opts_.reconnect_delay),
      random_fraction_(opts_.random_fraction ? opts_.random_fraction : SystemRandomFraction()) {}

// ---- effects ---------------------------------------------------------------------------

void Protocol::emit(Effect effect) { effects_.push_back(std::move(effect)); }

// Appends to the last effect when that is a write too, so packets made back to back leave in one
// buffer: a PUBACK (4 bytes) and the PINGREQ after it (2) become a single write of 6. An effect in
// between starts a new write, which keeps the order. The packet counts as sent for keep-alive from
// the moment it is queued.
void Protocol::write(std::string bytes) {
  last_sent_ = now_;
  if (!effects_.empty()) {
    if (auto* last = std::get_if<effect::Write>(&effects_.back())) {
      last->bytes.append(bytes);
      return;
    }
  }
  emit(effect::Write{std::move(bytes)});
}

void Protocol::sendAck(PacketType type, std::uint16_t id) {
  std::string out;
  EncodeAck(Ack{type, id}, out);
  write(std::move(out));
}

// A PINGREQ, for keep-alive or to learn that the broker has read the acknowledgements sent
// before it: it reads a connection's packets in order, so its PINGRESP confirms them.
void Protocol::sendPing() {
  std::string out;
  EncodeEmpty(PacketType::kPingreq, out);
  write(std::move(out));
  ping_sent_ = now_;
  // From here on the coming PINGRESP vouches for these identifiers. Those acknowledged later must
  // wait for another ping, because the broker may answer this one before it has read them.
  acks_behind_ping_.insert(acks_behind_ping_.end(), acks_before_next_ping_.begin(),
                           acks_before_next_ping_.end());
  acks_before_next_ping_.clear();
}

// One ping is out at a time. If 5 is acknowledged, a ping goes out behind it; 6 and 7,
// acknowledged before the answer, collect in acks_before_next_ping_. The PINGRESP confirms 5 and
// the next ping covers 6 and 7 together.
void Protocol::handlePingresp() {
  ping_sent_.reset();
  if (!acks_behind_ping_.empty()) {
    emit(effect::AcknowledgementsConfirmed{std::exchange(acks_behind_ping_, {}), false});
  }
  if (!acks_before_next_ping_.empty()) sendPing();
  maybeFinishClose();
}

// The final acknowledgement of `id` (PUBACK, PUBCOMP) was just written: the PINGRESP to a
// PINGREQ sent after it confirms it.
void Protocol::expectConfirmation(std::uint16_t id) {
  if (!confirmsAcknowledgements()) return;
  acks_before_next_ping_.push_back(id);
  if (!ping_sent_) sendPing();
}

// The acknowledgements of a connection that ended stay unconfirmed: its ping proves nothing.
void Protocol::forgetPing() {
  ping_sent_.reset();
  acks_before_next_ping_.clear();
  acks_behind_ping_.clear();
}

bool Protocol::confirmsAcknowledgements() const {
  return static_cast<bool>(opts_.on_acknowledgements_confirmed);
}

void Protocol::complete(OperationId op, Result<void> result) {
  emit(effect::Complete{op, std::move(result)});
}

std::vector<Effect> Protocol::TakeEffects() {
  std::vector<Effect> out;
  out.swap(effects_);
  return out;
}

// ---- commands --------------------------------------------------------------------------

void Protocol::Connect(TimePoint now, OperationId op) {
  now_ = now;
  // A close still in its grace period is cut short, which leaves the state idle, so that the code
  // below starts a fresh attempt.
  if (state_ == State::kClosing) finishClose(true);
  if (state_ == State::kConnected) {
    complete(op, Ok());
    return;
  }
  pending_connects_.push_back(op);
  if (state_ != State::kIdle) return;  // an attempt is under way or scheduled
  // Decides how attemptFailed() treats a failure: until a CONNACK has accepted this Connect(),
  // connect_retry applies rather than the growing reconnect delay.
  ever_connected_ = false;
  reconnect_delay_ = opts_.reconnect_delay;
  startAttempt();
}

// Without an established session there is nothing to finish, so the attempt is dropped at once and
// no DISCONNECT is sent. A connected session moves to closing and gets up to `grace` to complete
// its exchanges; maybeFinishClose() ends it earlier when none are open.
void Protocol::Disconnect(TimePoint now, Clock::duration grace, OperationId op) {
  now_ = now;
  switch (state_) {
    case State::kIdle:
      complete(op, Ok());
      return;
    case State::kWaiting:
    case State::kDialing:
    case State::kHandshake:
      emit(effect::Close{});
      emit(effect::DiscardQueued{});
      // Done before goIdle(), which would otherwise complete these with "disconnected".
      for (auto pending : pending_connects_) complete(pending, Error("connect canceled"));
      pending_connects_.clear();
      goIdle(Error("disconnected"));
      complete(op, Ok());
      return;
    case State::kConnected:
      state_ = State::kClosing;
      close_deadline_ = now + grace;
      emit(effect::DiscardQueued{});
      break;
    case State::kClosing:
      // A second Disconnect() can bring the end forward but not put it off.
      close_deadline_ = std::min(close_deadline_, now + grace);
      break;
  }
  // Must come before maybeFinishClose(), which may close right away and hands the waiting
  // operations over with the Close effect.
  pending_disconnects_.push_back(op);
  maybeFinishClose();
}

// Not queued while offline, unlike a QoS 1 or 2 publish. The request is remembered under its
// packet identifier until the SUBACK arrives, with the filter and QoS kept to report a lower
// grant.
void Protocol::Subscribe(TimePoint now, std::string_view filter, std::uint8_t qos, OperationId op) {
  now_ = now;
  if (auto valid = ValidateTopicFilter(filter); !valid) return complete(op, valid.error());
  if (qos > 2) return complete(op, Error("QoS above 2"));
  if (state_ != State::kConnected) return complete(op, NotConnected());
  const auto id = allocatePacketId();
  if (!id) return complete(op, Error("no free packet identifier"));
  requests_[*id] = Request{PacketType::kSuback, op, std::string(filter), qos};
  std::string out;
  EncodeSubscribe(mqtt::Subscribe{*id, {TopicRequest{std::string(filter), qos}}}, out);
  write(std::move(out));
}

void Protocol::Unsubscribe(TimePoint now, std::string_view filter, OperationId op) {
  now_ = now;
  if (auto valid = ValidateTopicFilter(filter); !valid) return complete(op, valid.error());
  if (state_ != State::kConnected) return complete(op, NotConnected());
  const auto id = allocatePacketId();
  if (!id) return complete(op, Error("no free packet identifier"));
  requests_[*id] = Request{PacketType::kUnsuback, op};
  std::string out;
  EncodeUnsubscribe(mqtt::Unsubscribe{*id, {std::string(filter)}}, out);
  write(std::move(out));
}

void Protocol::Publish(TimePoint now, std::string_view topic, std::string_view payload,
                       std::uint8_t qos, bool retain, OperationId op) {
  now_ = now;
  if (auto valid = ValidateTopicName(topic); !valid) return complete(op, valid.error());
  if (qos > 2) return complete(op, Error("QoS above 2"));
  // A QoS 1 publish to "a/b" has a head of 2 + 3 + 2 = 7 bytes, which leaves at most 268'435'448
  // for the payload.
  if (PublishHeadSize(topic, qos) + payload.size() > kMaxRemainingLength) {
    return complete(op, Error("message too large for MQTT"));
  }
  if (state_ == State::kIdle || state_ == State::kClosing) return complete(op, NotConnected());
  // QoS 0 has no answer to wait for, so it is complete once queued for writing, and it needs a
  // live connection because nothing would send it later.
  if (qos == 0) {
    if (state_ != State::kConnected) return complete(op, NotConnected());
    std::string out;
    EncodePublish(topic, payload, 0, retain, false, 0, out);
    write(std::move(out));
    return complete(op, Ok());
  }
  const auto id = allocatePacketId();
  if (!id) return complete(op, Error("no free packet identifier"));
  Outbound& entry = outbound_[*id];
  // Stored before sending, since the entry is what the acknowledgement is matched with and what
  // restoreSession() sends again. `sent` stays false while offline, so that the first transmission
  // goes out without DUP.
  entry = Outbound{op, ++order_, std::string(topic), std::string(payload), qos, retain};
  if (state_ != State::kConnected) return;  // goes out when the reconnect succeeds
  entry.sent = true;
  std::string out;
  EncodePublish(topic, payload, qos, retain, false, *id, out);
  write(std::move(out));
}

// Publishes and requests share one identifier space, so both maps are checked. Identifiers run
// from 1 to 65535 and wrap to 1, as MQTT forbids 0; after 65535 tries each one has been looked at
// and is in use.
std::optional<std::uint16_t> Protocol::allocatePacketId() {
  for (int tries = 0; tries < 65535; ++tries) {
    const auto id = next_id_;
    next_id_ = next_id_ == 65535 ? 1 : static_cast<std::uint16_t>(next_id_ + 1);
    if (!outbound_.contains(id) && !requests_.contains(id)) return id;
  }
  return std::nullopt;
}

// ---- connecting and losing connections -------------------------------------------------

void Protocol::startAttempt() {
  state_ = State::kDialing;
  node_dial_started_ = now_;
  deadline_armed_ = true;
  attempt_deadline_ = now_ + opts_.connect_timeout;
  // The last connection may have ended in the middle of a packet; its remains would be joined to
  // the new stream.
  framer_.Reset();
  write_started_.reset();
  emit(effect::Dial{});
}

void Protocol::OnDialling(TimePoint now) {
  now_ = now;
  if (state_ != State::kDialing) return;
  node_dial_started_ = now;
  deadline_armed_ = false;  // the stream limits the TCP connect to this node
}

void Protocol::OnReached(TimePoint now) {
  now_ = now;
  if (state_ != State::kDialing) return;
  deadline_armed_ = true;
  // Counted from the start of the dial to this node, not from now: with a 30 s limit, a node
  // dialed at 10 s and reached at 22 s has until 40 s, so 18 s remain for the rest.
  attempt_deadline_ = node_dial_started_ + opts_.connect_timeout;
}

void Protocol::OnDialed(TimePoint now) {
  now_ = now;
  if (state_ != State::kDialing) return;
  // When no OnReached() came for this node, the deadline is still off and the wait for CONNACK
  // would have no end.
  if (!deadline_armed_) OnReached(now);
  state_ = State::kHandshake;
  mqtt::Connect connect;
  connect.client_id = opts_.client_id;
  connect.clean_session = opts_.clean_session;
  // The wire field has 16 bits: 70000 s is sent as 65535, where a plain cast would wrap it to
  // 4464.
  connect.keep_alive = static_cast<std::uint16_t>(
      std::clamp<std::chrono::seconds::rep>(opts_.keep_alive.count(), 0, 65535));
  if (!opts_.username.empty()) {
    connect.username = opts_.username;
    if (!opts_.password.empty()) connect.password = opts_.password;
  }
  std::string out;
  EncodeConnect(connect, out);
  write(std::move(out));
}

// Also the way out for malformed packets and protocol violations. What it means depends on the
// state: a failed attempt, a lost connection, or the early end of a close. When idle or waiting
// the connection has been given up already, so a late error changes nothing.
void Protocol::OnTransportError(TimePoint now, const Error& cause) {
  now_ = now;
  switch (state_) {
    case State::kDialing:
    case State::kHandshake:
      attemptFailed(cause);
      break;
    case State::kConnected:
      connectionBroken(cause);
      break;
    case State::kClosing:
      finishClose(false);
      break;
    case State::kIdle:
    case State::kWaiting:
      break;
  }
}

// Pending Connect() operations stay open across retries and complete with the attempt that
// succeeds; they fail here only when no further attempt is planned.
void Protocol::attemptFailed(const Error& cause) {
  emit(effect::Close{});
  if (ever_connected_) {  // reconnecting: keeps going with a growing delay
    const auto delay = nextReconnectDelay();
    scheduleAttempt(delay);
    emit(effect::ConnectFailed{cause, delay});
  } else if (opts_.connect_retry) {
    scheduleAttempt(opts_.connect_retry_interval);
    emit(effect::ConnectFailed{cause, Clock::duration(opts_.connect_retry_interval)});
  } else {
    emit(effect::ConnectFailed{cause, std::nullopt});
    goIdle(cause);
  }
}

// Requests fail because restoreSession() does not send them again, whereas outbound_ is left alone
// for it to resend. Without auto_reconnect, goIdle() fails the publishes as well.
void Protocol::connectionBroken(const Error& cause) {
  emit(effect::Close{});
  for (const auto& [id, request] : requests_) {
    complete(request.op, Error::Wrap("connection lost", cause));
  }
  requests_.clear();
  // Only a connection that lasted starts the delay again; one that the broker ended soon after
  // accepting it counts as a failed attempt.
  if (now_ - connected_at_ >= lastingAfter()) reconnect_delay_ = opts_.reconnect_delay;
  if (opts_.auto_reconnect) {
    const auto delay = nextReconnectDelay();
    scheduleAttempt(delay);
    emit(effect::ConnectionLost{cause, delay});
  } else {
    emit(effect::ConnectionLost{cause, std::nullopt});
    goIdle(Error::Wrap("connection lost", cause));
  }
}

void Protocol::scheduleAttempt(Clock::duration delay) {
  state_ = State::kWaiting;
  wait_until_ = now_ + delay;
  forgetPing();
  write_started_.reset();
}

// Returns the wait for this attempt and doubles the base for the next one. A base of 1000 ms and a
// fraction of 0.5 give 500 + 250 = 750 ms, and the base becomes 2000 ms; at the default limits it
// then goes on to 4, 8, 16 and 30 s.
Clock::duration Protocol::nextReconnectDelay() {
  const auto delay = std::min<Clock::duration>(reconnect_delay_, opts_.max_reconnect_delay);
  reconnect_delay_ = std::min<Clock::duration>(delay * 2, opts_.max_reconnect_delay);
  // Equal jitter: at least half the delay, so that the growth still holds for every client.
  const double fraction = std::clamp(random_fraction_(), 0.0, 1.0);
  const auto half = delay / 2;
  return half + std::chrono::duration_cast<Clock::duration>((delay - half) * fraction);
}

Clock::duration Protocol::lastingAfter() const {
  if (opts_.keep_alive.count() > 0) return opts_.keep_alive;
  return opts_.max_reconnect_delay;
}

// Fails everything that waits for the broker and leaves nothing scheduled. inbound_ and the
// delivery counters are kept, since handlers may still be running and report through OnHandled()
// later.
void Protocol::goIdle(const Error& cause) {
  state_ = State::kIdle;
  forgetPing();
  write_started_.reset();
  for (auto op : pending_connects_) complete(op, cause);
  pending_connects_.clear();
  for (const auto& [id, request] : requests_) complete(request.op, cause);
  requests_.clear();
  std::vector<const Outbound*> waiting;
  for (const auto& [id, entry] : outbound_) waiting.push_back(&entry);
  // The map is sorted by identifier, which stops matching the order of publishing once identifiers
  // wrap: 65535 is older than the 1 that follows it.
  std::sort(waiting.begin(), waiting.end(),
            [](const Outbound* a, const Outbound* b) { return a->order < b->order; });
  for (const auto* entry : waiting) complete(entry->op, cause);
  outbound_.clear();
}

// Called wherever an exchange may just have ended; outside the closing state it does nothing.
void Protocol::maybeFinishClose() {
  if (state_ != State::kClosing) return;
  if (now_ >= close_deadline_ || !outstandingWork()) finishClose(true);
}

bool Protocol::outstandingWork() const {
  if (in_delivery_ > 0 || !outbound_.empty() || !requests_.empty()) return true;
  if (!acks_before_next_ping_.empty() || !acks_behind_ping_.empty()) return true;
  // While closing, a handled message is either acknowledged and awaiting release, or held
  // back until releases come: both are exchanges to finish before DISCONNECT.
  return std::any_of(inbound_.begin(), inbound_.end(), [](const auto& item) {
    return item.second.stage != Inbound::Stage::kInDelivery;
  });
}

// The DISCONNECT is queued ahead of the Close effect so that it is written first. It is left out
// after a transport error, where the connection is already broken.
void Protocol::finishClose(bool send_disconnect) {
  if (send_disconnect) {
    std::string out;
    EncodeEmpty(PacketType::kDisconnect, out);
    write(std::move(out));
  }
  emit(effect::Close{send_disconnect, std::exchange(pending_disconnects_, {})});
  goIdle(Error("disconnected"));
}

// ---- inbound bytes ---------------------------------------------------------------------

void Protocol::OnBytes(TimePoint now, std::string_view bytes) {
  now_ = now;
  last_received_ = now;
  // The state is tested again before each packet because dispatch() can end the connection; the
  // bytes left over then belong to a dead stream and are dropped.
  while (state_ == State::kHandshake || state_ == State::kConnected || state_ == State::kClosing) {
    auto next = framer_.Next(bytes);
    if (!next.ok()) {
      OnTransportError(now, next.error());
      return;
    }
    if (!next->has_value()) return;
    dispatch(std::move(**next));
  }
}

// Decodes a packet and hands it to its handler. Until the CONNACK has come any other packet fails
// the attempt, and packet types that a client sends are errors when they come from the broker.
void Protocol::dispatch(Framed framed) {
  if (auto* oversize = std::get_if<OversizePublish>(&framed)) {
    if (state_ == State::kHandshake) {
      return attemptFailed(Error("broker sent PUBLISH before CONNACK"));
    }
    return handleOversize(std::move(*oversize));
  }
  auto& frame = std::get<Frame>(framed);
  const auto type = TypeOf(frame.header);
  if (state_ == State::kHandshake && type != PacketType::kConnack) {
    return attemptFailed(Error(fmt::format("broker sent {} before CONNACK", PacketName(type))));
  }
  const auto fail = [this](const Error& error) { OnTransportError(now_, error); };
  switch (type) {
    case PacketType::kConnack: {
      auto packet = DecodeConnack(frame.header, frame.body);
      return packet.ok() ? handleConnack(*packet) : fail(packet.error());
    }
    case PacketType::kPublish: {
      auto packet = DecodePublish(frame.header, frame.body);
      return packet.ok() ? handlePublish(std::move(*packet)) : fail(packet.error());
    }
    case PacketType::kPuback:
    case PacketType::kPubrec:
    case PacketType::kPubrel:
    case PacketType::kPubcomp:
    case PacketType::kUnsuback: {
      auto packet = DecodeAck(frame.header, frame.body);
      if (!packet.ok()) return fail(packet.error());
      if (type == PacketType::kPuback) return handlePuback(packet->packet_id);
      if (type == PacketType::kPubrec) return handlePubrec(packet->packet_id);
      if (type == PacketType::kPubrel) return handlePubrel(packet->packet_id);
      if (type == PacketType::kPubcomp) return handlePubcomp(packet->packet_id);
      return handleUnsuback(packet->packet_id);
    }
    case PacketType::kSuback: {
      auto packet = DecodeSuback(frame.header, frame.body);
      return packet.ok() ? handleSuback(*packet) : fail(packet.error());
    }
    case PacketType::kPingresp: {
      auto packet = DecodeEmpty(frame.header, frame.body);
      if (!packet.ok()) return fail(packet.error());
      return handlePingresp();
    }
    case PacketType::kConnect:
    case PacketType::kSubscribe:
    case PacketType::kUnsubscribe:
    case PacketType::kPingreq:
    case PacketType::kDisconnect:
      return fail(Error(fmt::format("broker sent a {} packet", PacketName(type))));
  }
}

void Protocol::handleConnack(const Connack& connack) {
  if (state_ != State::kHandshake) {
    return OnTransportError(now_, Error("broker sent a second CONNACK"));
  }
  if (connack.return_code != 0) {
    return attemptFailed(ConnackRefusal(connack.return_code));
  }
  state_ = State::kConnected;
  // Must change before restoreSession(), because acknowledge() compares it with the connection a
  // message arrived on.
  ++connection_;
  ever_connected_ = true;
  connected_at_ = now_;
  forgetPing();
  // A clean session was asked for, so a broker that still claims to have one is not believed.
  const bool session_present = connack.session_present && !opts_.clean_session;
  if (confirmsAcknowledgements() && !session_present) {
    emit(effect::AcknowledgementsConfirmed{{}, true});
  }
  // Queued before restoreSession() writes, so that the caller learns of the connection ahead of
  // the resent packets and the completed Connect() operations.
  emit(effect::Connected{connection_, session_present});
  restoreSession(session_present);
  for (auto op : pending_connects_) complete(op, Ok());
  pending_connects_.clear();
}

void Protocol::restoreSession(bool session_present) {
  acked_here_.clear();
  held_pubrecs_.clear();
  awaiting_release_ = 0;
  // Acknowledgements of messages handled while no connection was up (or held back on the
  // last one), in arrival order.
  std::vector<std::map<std::uint16_t, Inbound>::iterator> pending;
  for (auto it = inbound_.begin(); it != inbound_.end();) {
    auto& entry = it->second;
    if (!session_present) {
      // The broker no longer knows these identifiers: messages still in delivery are
      // handled but never acknowledged; the rest is forgotten.
      if (entry.stage == Inbound::Stage::kInDelivery) {
        entry.orphaned = true;
        ++it;
      } else {
        it = inbound_.erase(it);
      }
      continue;
    }
    if (entry.stage == Inbound::Stage::kAckPending) pending.push_back(it);
    // The broker sends its PUBREL for these again.
    if (entry.stage == Inbound::Stage::kAwaitingRelease) ++awaiting_release_;
    ++it;
  }
  std::sort(pending.begin(), pending.end(),
            [](const auto& a, const auto& b) { return a->second.seq < b->second.seq; });
  // Only now, after the loop has counted the exchanges already awaiting release; acknowledge()
  // measures its limit on QoS 2 against that count and holds back the rest. It may erase its own
  // entry, which leaves the other map iterators valid.
  for (auto it : pending) acknowledge(it);

  // Our own unfinished publishes, in the order they were made: PUBLISH again (with DUP when
  // it went out before), or PUBREL again once the broker had answered PUBREC.
  std::vector<std::pair<std::uint16_t, Outbound*>> resend;
  for (auto& [id, entry] : outbound_) resend.emplace_back(id, &entry);
  std::sort(resend.begin(), resend.end(),
            [](const auto& a, const auto& b) { return a.second->order < b.second->order; });
  for (auto& [id, entry] : resend) {
    if (entry->released) {
      sendAck(PacketType::kPubrel, id);
      continue;
    }
    std::string out;
    EncodePublish(entry->topic, entry->payload, entry->qos, entry->retain, entry->sent, id, out);
    entry->sent = true;
    write(std::move(out));
  }
}

void Protocol::handlePublish(mqtt::Publish publish) {
  Delivery delivery;
  delivery.message.qos = publish.qos;
  delivery.message.retained = publish.retain;
  delivery.message.duplicate = publish.dup;
  // Taken before the strings are moved out. A 10-byte topic with a 100-byte payload counts as 366
  // bytes.
  delivery.receipt.bytes = kDeliveryOverhead + publish.topic.size() + publish.payload.size();
  delivery.message.topic = std::move(publish.topic);
  delivery.message.payload = std::move(publish.payload);
  receive(publish.qos, publish.packet_id, publish.dup, std::move(delivery));
}

// A message that was skipped still takes the normal path, so that it is acknowledged in turn and
// the broker does not send it again. Its payload is not in memory and does not count towards the
// queued bytes. The flags come straight from the header byte: 0x3B means DUP, QoS 1 and retain.
void Protocol::handleOversize(OversizePublish oversize) {
  Delivery delivery;
  delivery.message.qos = static_cast<std::uint8_t>((oversize.header >> 1) & 0x03);
  delivery.message.retained = oversize.header & 0x01;
  delivery.message.duplicate = oversize.header & 0x08;
  delivery.receipt.bytes = kDeliveryOverhead + oversize.topic.size();
  delivery.message.topic = std::move(oversize.topic);
  delivery.oversize = oversize.payload_size;
  receive(delivery.message.qos, oversize.packet_id, delivery.message.duplicate,
          std::move(delivery));
}

void Protocol::receive(std::uint8_t qos, std::uint16_t packet_id, bool dup, Delivery delivery) {
  if (qos > 0) {
    if (auto it = inbound_.find(packet_id); it != inbound_.end()) {
      auto& entry = it->second;
      if (!entry.orphaned) {
        // The same message again: never a second delivery. A QoS 2 message already
        // acknowledged gets its PUBREC again; one still in its handler waits for it, and a
        // handled one whose PUBREC is held back gets it in its turn. (Acknowledgements
        // pending from a time without connection all went out when this one came up.)
        if (entry.stage == Inbound::Stage::kAwaitingRelease) {
          sendAck(PacketType::kPubrec, packet_id);
        }
        return;
      }
      inbound_.erase(it);  // the broker reuses the identifier of a session it lost
    }
    // A QoS 1 message that came on an earlier connection may be redelivered on this one before the
    // broker has read our PUBACK. Its entry in inbound_ is gone by then, and acked_here_
    // recognizes it. Without DUP the identifier belongs to a new message, so the mark is removed
    // and the message delivered.
    if (dup && qos == 1 && acked_here_.contains(packet_id)) {
      sendAck(PacketType::kPuback, packet_id);
      return;
    }
    acked_here_.erase(packet_id);
  }
  if (state_ == State::kClosing) return;  // not acknowledged: the broker keeps it
  delivery.receipt.seq = ++seq_;
  delivery.receipt.packet_id = packet_id;
  delivery.receipt.qos = qos;
  delivery.message.packet_id = packet_id;
  delivery.connection = connection_;
  if (qos > 0) {
    inbound_[packet_id] =
        Inbound{delivery.receipt.seq, qos, Inbound::Stage::kInDelivery, connection_};
  }
  // These two are undone by OnHandled(), which therefore has to be called once for each delivery,
  // or a close waits out its grace and reading may stay paused.
  ++in_delivery_;
  queued_bytes_ += delivery.receipt.bytes;
  emit(effect::Deliver{std::move(delivery)});
}

void Protocol::OnHandled(TimePoint now, const Receipt& receipt, bool acknowledge_it) {
  now_ = now;
  const bool was_paused = readPaused();
  if (in_delivery_ > 0) --in_delivery_;
  queued_bytes_ -= std::min(queued_bytes_, receipt.bytes);
  // OnTimer() counts the ping time-out from here when this is later than the ping.
  if (was_paused && !readPaused()) read_resumed_ = now;
  if (receipt.qos > 0) {
    auto it = inbound_.find(receipt.packet_id);
    // The identifier alone is not enough: an orphaned message 9 with seq 4 may still be in its
    // handler when the broker uses 9 for a new one with seq 12. The late receipt must not
    // acknowledge the new message.
    if (it != inbound_.end() && it->second.seq == receipt.seq &&
        it->second.stage == Inbound::Stage::kInDelivery) {
      // Forgetting an unacknowledged message means that a redelivery is handed to the handler
      // again.
      if (!acknowledge_it || it->second.orphaned) {
        inbound_.erase(it);
      } else if (state_ == State::kConnected || state_ == State::kClosing) {
        acknowledge(it);
      } else {
        it->second.stage = Inbound::Stage::kAckPending;
      }
    }
  }
  maybeFinishClose();
}

// A QoS 1 exchange ends with its PUBACK, so its entry goes. A QoS 2 entry stays until the PUBREL,
// to recognize repeats, and is held back when too many already wait for theirs.
void Protocol::acknowledge(std::map<std::uint16_t, Inbound>::iterator entry) {
  const auto id = entry->first;
  if (entry->second.qos == 1) {
    sendAck(PacketType::kPuback, id);
    if (entry->second.connection != connection_) acked_here_.insert(id);
    inbound_.erase(entry);
    expectConfirmation(id);
    return;
  }
  if (awaiting_release_ >= kMaxAwaitingRelease) {
    entry->second.stage = Inbound::Stage::kAckPending;
    held_pubrecs_.push_back(id);
    return;
  }
  sendAck(PacketType::kPubrec, id);
  entry->second.stage = Inbound::Stage::kAwaitingRelease;
  ++awaiting_release_;
}

void Protocol::sendHeldPubrecs() {
  // The free slot tested here is what keeps acknowledge() from putting the identifier straight
  // back in the queue. An identifier whose entry is gone or has moved on is skipped.
  while (awaiting_release_ < kMaxAwaitingRelease && !held_pubrecs_.empty()) {
    const auto id = held_pubrecs_.front();
    held_pubrecs_.pop_front();
    auto it = inbound_.find(id);
    if (it != inbound_.end() && it->second.stage == Inbound::Stage::kAckPending) acknowledge(it);
  }
}

void Protocol::handlePubrel(std::uint16_t id) {
  auto it = inbound_.find(id);
  if (it != inbound_.end()) {
    // A release before our PUBREC would let the broker forget a message still in its
    // handler; it cannot happen with a conforming broker, and is not answered.
    if (it->second.stage != Inbound::Stage::kAwaitingRelease) return;
    inbound_.erase(it);
    if (awaiting_release_ > 0) --awaiting_release_;
  }
  // Sent for an unknown identifier too; otherwise the broker could not finish an exchange of which
  // this side has no record.
  sendAck(PacketType::kPubcomp, id);
  // Confirmed once the broker has read the PUBCOMP, not at its PUBREL: mosquitto stopped
  // between the two sends the PUBLISH again when it is back (seen with 2.0.11,
  // docs/notes/mosquitto.md). Also for a release of an exchange from before a restart of ours.
  expectConfirmation(id);
  sendHeldPubrecs();
  maybeFinishClose();
}

void Protocol::handlePuback(std::uint16_t id) {
  auto it = outbound_.find(id);
  // After a PUBREC the publish is finished by PUBCOMP alone.
  if (it == outbound_.end() || it->second.released) return;
  if (it->second.qos == 2) {
    // Some brokers (clustered ones among them) take every message at QoS 1 at most and
    // answer a QoS 2 PUBLISH with PUBACK: the broker has the message, which is all that a
    // publish of ours waits for. Waiting for a PUBREC that never comes would fail it.
    if (downgrade_reported_ != connection_) {
      downgrade_reported_ = connection_;
      emit(effect::PublishDowngraded{it->second.topic});
    }
  }
  complete(it->second.op, Ok());
  outbound_.erase(it);
  maybeFinishClose();
}

void Protocol::handlePubrec(std::uint16_t id) {
  auto it = outbound_.find(id);
  if (it == outbound_.end() || it->second.qos != 2) return;
  // From here a reconnect repeats the PUBREL, not the PUBLISH. A repeated PUBREC simply gets
  // another PUBREL.
  it->second.released = true;
  sendAck(PacketType::kPubrel, id);
}

void Protocol::handlePubcomp(std::uint16_t id) {
  auto it = outbound_.find(id);
  if (it == outbound_.end() || !it->second.released) return;
  complete(it->second.op, Ok());
  outbound_.erase(it);
  maybeFinishClose();
}

void Protocol::handleSuback(const Suback& suback) {
  auto it = requests_.find(suback.packet_id);
  // Subscribes and unsubscribes wait in the same map, so the kind of answer is checked as well as
  // the identifier.
  if (it == requests_.end() || it->second.answer != PacketType::kSuback) return;
  const bool refused = std::find(suback.return_codes.begin(), suback.return_codes.end(),
                                 kSubackFailure) != suback.return_codes.end();
  // Each request carries one filter, so the first code is its grant. Asking for QoS 2 and getting
  // 1 is reported as a downgrade, yet the operation still succeeds.
  if (!refused && !suback.return_codes.empty() && suback.return_codes.front() < it->second.qos) {
    emit(effect::SubscriptionDowngraded{it->second.filter, it->second.qos,
                                        suback.return_codes.front()});
  }
  complete(it->second.op, refused ? Result<void>(Error("subscription refused")) : Ok());
  requests_.erase(it);
  maybeFinishClose();
}

void Protocol::handleUnsuback(std::uint16_t id) {
  auto it = requests_.find(id);
  if (it == requests_.end() || it->second.answer != PacketType::kUnsuback) return;
  complete(it->second.op, Ok());
  requests_.erase(it);
  maybeFinishClose();
}

// ---- time ------------------------------------------------------------------------------

void Protocol::OnWriteStarted(TimePoint now) {
  now_ = now;
  write_started_ = now;
}

void Protocol::OnWriteFinished(TimePoint now) {
  now_ = now;
  write_started_.reset();
}

// Acts through WantsRead() alone: packets in bytes already passed to OnBytes() are still handled,
// so the total can go past the limit.
bool Protocol::readPaused() const { return queued_bytes_ >= opts_.max_queued_bytes; }

bool Protocol::WantsRead() const {
  const bool open =
      state_ == State::kHandshake || state_ == State::kConnected || state_ == State::kClosing;
  return open && !readPaused();
}

// The limits that break a connection are tested before the keep-alive ping, so that no ping is
// queued on one that is about to end.
void Protocol::OnTimer(TimePoint now) {
  now_ = now;
  switch (state_) {
    case State::kIdle:
      return;
    case State::kWaiting:
      if (now >= wait_until_) startAttempt();
      return;
    case State::kDialing:
    case State::kHandshake:
      if (deadline_armed_ && now >= attempt_deadline_) attemptFailed(Error("connect timed out"));
      return;
    case State::kConnected:
    case State::kClosing:
      break;
  }
  if (write_started_ && now >= *write_started_ + opts_.write_timeout) {
    return OnTransportError(now, Error("write timed out"));
  }
  // While reading is paused the PINGRESP may sit unread behind queued messages, so it
  // cannot be missed before reading has resumed for a whole ping time-out.
  if (ping_sent_ && !readPaused() &&
      now >= std::max(*ping_sent_, read_resumed_) + opts_.ping_timeout) {
    return OnTransportError(now, Error("ping response timed out"));
  }
  if (state_ == State::kClosing && now >= close_deadline_) return finishClose(true);
  if (opts_.keep_alive.count() > 0 && !ping_sent_ &&
      now >= std::min(last_sent_, last_received_) + opts_.keep_alive) {
    sendPing();
  }
}

// Mirrors the conditions of OnTimer(): a time limit added there needs its counterpart here, or
// nothing wakes the caller for it. Any event can move the result, so it has to be asked for again
// after each call.
std::optional<TimePoint> Protocol::NextDeadline() const {
  switch (state_) {
    case State::kIdle:
      return std::nullopt;
    case State::kWaiting:
      return wait_until_;
    case State::kDialing:
    case State::kHandshake:
      if (!deadline_armed_) return std::nullopt;
      return attempt_deadline_;
    case State::kConnected:
    case State::kClosing:
      break;
  }
  std::optional<TimePoint> next;
  const auto consider = [&next](TimePoint t) {
    if (!next || t < *next) next = t;
  };
  if (write_started_) consider(*write_started_ + opts_.write_timeout);
  if (ping_sent_) {
    // While reading is paused an outstanding ping sets no deadline; OnHandled() brings it back
    // when it resumes reading.
    if (!readPaused()) consider(std::max(*ping_sent_, read_resumed_) + opts_.ping_timeout);
  } else if (opts_.keep_alive.count() > 0) {
    consider(std::min(last_sent_, last_received_) + opts_.keep_alive);
  }
  if (state_ == State::kClosing) consider(close_deadline_);
  return next;
}

}  // namespace valdry::net::mqtt
