// Session: our MQTT 3.1.1 client, over plain TCP, TLS or a WebSocket (net/transport).
//
//   mqtt::Options opts;
//   opts.broker = *ParseBrokerUrl("mqtts://broker.example");  opts.client_id = id;
//   opts.clean_session = false;
//   opts.username = user;  opts.password = password;  opts.connect_retry = true;
//   opts.on_connect = [&](const std::string& node) {  // off the network thread: may wait
//     if (auto sub = session->Subscribe(topic, 2, onMessage).Wait(ctx); !sub) log(sub.error());
//   };
//   auto session = std::make_unique<mqtt::Session>(opts);
//   if (auto up = session->Connect().WaitFor(ctx, 10s); !up) { /* time ran out */ }
//   auto sent = session->Publish(topic, bytes, 2, false).Wait(ctx);  // PUBCOMP received
//   session->Disconnect(250ms).Wait(ctx);
//
// Delivery: each inbound message goes to the handler of the first subscription whose filter
// matches its topic, on the delivery thread, one at a time in order of arrival, while the
// network thread goes on reading, writing and pinging. A QoS 1/2 message is acknowledged
// only after its handler has returned, so one whose handling is cut short (the process
// dies) is delivered again on the next connection of a persistent session; a copy the broker
// sends again while the first is still queued or in its handler is not handled twice.
// A message for a topic without a handler is neither handled nor acknowledged: the broker
// keeps it for a later connection of the same client. Messages of a connection reach their
// handlers only after that connection's on_connect has returned (it subscribes).
//
// IsConnectionUp() is true only while a connection is up: from its accepted CONNACK until it
// breaks or is closed.
//
// IsConnectedOrReconnecting() is true while the connection is up, and also while the Session
// is establishing it by itself: during a connect attempt, while waiting to retry a failed first
// connect (connect_retry), and while reconnecting after a lost connection (auto_reconnect).
// It is false before the first Connect() and once the Session has stopped trying, which
// happens exactly: when Disconnect() is called; when the attempt of a Connect() fails with
// connect_retry off; when an established connection breaks with auto_reconnect off. With
// both switches on, only Disconnect() stops it; a refusal by the broker is retried too.
//
// Threads that enter: callers' threads (every public method; tokens may be waited on from
// any thread); the network thread, which owns the stream, the timers and the protocol state
// and runs no user code; the delivery thread, which runs subscription handlers; the event
// thread, which runs on_connect, on_connection_lost and on_acknowledgements_confirmed in
// order. Handlers may call the Session and wait on its tokens, but must not destroy it. The
// destructor disconnects without grace (as Disconnect(0ms)), and waits for a running handler to
// return.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "net/mqtt/options.h"
#include "net/mqtt/token.h"

namespace valdry::net::mqtt {

using MessageHandler = std::function<void(const Message& message)>;

class Session {
 public:
  explicit Session(Options options);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Starts connecting (a no-op when connected or connecting). The token finishes when the
  // connection is up, or with the error of the attempt when connect_retry is off: the
  // broker's refusal (its kind one of the kErrRefused* of options.h, its text the code's:
  // "not Authorized", "bad user name or password", ...), "connect timed out", or the error
  // of opening the stream (net/transport/stream.h: TCP, proxy, TLS, WebSocket). Disconnect()
  // ends an attempt that is still running; its token then fails with "connect canceled"
  // (the short-lived connection's "close the client").
  Token Connect();
  // Subscribes `filter` with `qos` (0..2); `handler` takes matching messages from now on
  // (replacing an earlier handler of the same filter) until Unsubscribe. The token finishes
  // with the SUBACK ("subscription refused" for a failure), or "not connected".
  Token Subscribe(std::string filter, std::uint8_t qos, MessageHandler handler);
  // Removes the handler of `filter` at once and unsubscribes it.
  Token Unsubscribe(std::string filter);
  // Publishes `payload`. QoS 0 finishes when written, QoS 1 on PUBACK, QoS 2 on PUBCOMP, or
  // on PUBACK from a broker that takes QoS 2 at QoS 1 (logged as a warning once per
  // connection). A subscription granted a lower QoS than asked is logged as a warning too.
  // QoS 1/2 publishes wait through a reconnect and are sent again after it.
  Token Publish(std::string topic, std::string payload, std::uint8_t qos, bool retain);
  // Stops the Session: no queued message starts its handler any more; on a connection it
  // waits up to `grace` for unfinished exchanges and a running handler's acknowledgement,
  // then sends DISCONNECT, and finishes once the broker has closed its end (at most 2 s
  // later; closing first could make the broker lose our last acknowledgements). Ends a
  // connect attempt or a reconnect wait at once. Operations still waiting fail with
  // "disconnected". Connect() may be called again at any time, also before it finished.
  Token Disconnect(std::chrono::milliseconds grace);
  // See the top of this header.
  bool IsConnectionUp() const;
  bool IsConnectedOrReconnecting() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace valdry::net::mqtt
