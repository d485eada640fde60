// Options of an MQTT Session, the Message that a subscription handler receives, and the
// error kind of a refusal.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/broker_address.h"
#include "common/error.h"

namespace valdry::net::mqtt {

// Error kinds of a broker's refusal, one per CONNACK return code; the error's text is exactly
// the code's text given beside each.
inline constexpr std::string_view kErrRefusedProtocolVersion =
    "mqtt refused: protocol version";  // 1 "unacceptable protocol version"
inline constexpr std::string_view kErrRefusedIdentifier =
    "mqtt refused: identifier";  // 2 "identifier rejected"
inline constexpr std::string_view kErrRefusedServerUnavailable =
    "mqtt refused: server unavailable";  // 3 "server Unavailable"
inline constexpr std::string_view kErrRefusedBadCredentials =
    "mqtt refused: bad credentials";  // 4 "bad user name or password"
inline constexpr std::string_view kErrRefusedNotAuthorized =
    "mqtt refused: not authorized";  // 5 "not Authorized"
// Any other return code: "connection refused: code N".
inline constexpr std::string_view kErrRefusedOther = "mqtt refused: other";

// One inbound application message.
struct Message {
  std::string topic;
  std::string payload;
  std::uint8_t qos = 0;
  bool retained = false;
  bool duplicate = false;  // the broker may have sent it before (DUP flag)
  // QoS 1/2: the broker's identifier of this exchange (0 for QoS 0). MQTT 3.1.1 has a
  // redelivery keep it; not every broker does (docs/notes/ says which).
  std::uint16_t packet_id = 0;
};

struct Options {
  // The broker and the way to it: plain TCP, TLS or WebSocket over TLS (see net/transport).
  BrokerAddress broker;
  std::string ca_file;  // extra PEM trust anchors for TLS, or empty
  std::string client_id;
  std::string username;  // empty: none is sent (and then no password either)
  std::string password;
  bool clean_session = true;  // false: the broker keeps subscriptions and queued messages

  // A PINGREQ goes out when nothing was sent or received for `keep_alive`; the connection
  // counts as lost when its PINGRESP has not come `ping_timeout` later. 0 s disables both.
  std::chrono::seconds keep_alive{30};
  std::chrono::milliseconds ping_timeout{10'000};
  // TCP connect and MQTT handshake of one attempt together.
  std::chrono::milliseconds connect_timeout{30'000};
  // A write that has not completed after this long breaks the connection.
  std::chrono::milliseconds write_timeout{10'000};

  // After an established connection broke: reconnect by itself. The delay starts at
  // `reconnect_delay` and doubles, up to `max_reconnect_delay`, after every failed attempt and
  // after every connection that broke before it had been up for one keep-alive interval (or
  // for `max_reconnect_delay` with keep-alive off); only a connection that stayed up that long
  // starts it again from `reconnect_delay`. So a broker that accepts a connection and then
  // drops it at once (at the subscription, say) sees fewer and fewer attempts, not one a
  // second. Each wait is the delay with "equal jitter": half of it plus `random_fraction()` of
  // the other half, so that clients that lost the same broker at once come back spread out.
  bool auto_reconnect = true;
  std::chrono::milliseconds reconnect_delay{1'000};
  std::chrono::milliseconds max_reconnect_delay{30'000};
  // A number from 0 to 1 for each reconnect wait; empty: a random engine seeded by the
  // system. Tests fix it (1 waits the plain delay).
  std::function<double()> random_fraction;
  // Before the first connection of a Connect() was established: retry a failed attempt
  // every `connect_retry_interval` (true), or give up after one attempt (false).
  bool connect_retry = false;
  std::chrono::milliseconds connect_retry_interval{5'000};

  // Largest inbound payload held and handled; a larger PUBLISH is read past without being
  // held, acknowledged, and logged as an error.
  std::size_t max_message_size = 16 * 1024 * 1024;
  // The socket is not read while inbound messages of more bytes than this wait for, or are
  // in, their handler (each message counts its topic, payload and 256 bytes of bookkeeping).
  std::size_t max_queued_bytes = 16 * 1024 * 1024;

  // Called after every successful connect (reconnects included) on the Session's event
  // thread, with the broker node reached ("address:port"); may call the Session and wait on
  // its tokens. Messages that arrive on a connection are handed to handlers only after its
  // on_connect has returned.
  std::function<void(const std::string& node)> on_connect;
  // Called on the event thread when an established connection breaks, with the cause.
  // Without it the loss is logged.
  std::function<void(const Error& cause)> on_connection_lost;
  // Called on the event thread with acknowledgements of inbound messages that the broker has
  // provably received: it answered a PINGREQ sent after a QoS 1 message's PUBACK or a QoS 2
  // message's PUBCOMP (it reads a connection's packets in order). With `all` set the broker
  // started a new session, so it will deliver none of the earlier messages again. Setting it
  // makes the Session send that PINGREQ after each burst of PUBACKs and PUBCOMPs.
  std::function<void(const std::vector<std::uint16_t>& packet_ids, bool all)>
      on_acknowledgements_confirmed;
};

}  // namespace valdry::net::mqtt
