// Session: what the device link needs of an MQTT 3.1.1 connection, so that the run loop,
// watchdog and dispatch can be tested against a fake. NewNetSession binds it to our client
// in net/mqtt. Threads: the session's own tasks call OnConnect, OnConnectionLost and the
// message handlers (never the network thread itself, so they may block and call back into the
// session); any thread may call the operations.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/context.h"
#include "common/error.h"

namespace valdry::mqtt {

class Session;

struct Message {
  std::string topic;
  std::string payload;
  int qos = 0;
  bool retained = false;
};

// Handles one inbound message; the session acknowledges a QoS 1/2 message after it returns.
using MessageHandler = std::function<void(const Message&)>;

struct SessionOptions {
  std::string host;
  std::uint16_t port = 1883;
  std::string client_id;
  std::string username;
  std::string password;
  bool clean_session = true;
  std::chrono::seconds keep_alive{30};
  std::chrono::seconds ping_timeout{10};
  // TCP connect and MQTT handshake together.
  std::chrono::seconds connect_timeout{30};
  std::chrono::seconds write_timeout{10};
  // Reconnects by itself after an established connection broke, waiting a growing delay
  // capped at max_reconnect_interval.
  bool auto_reconnect = false;
  std::chrono::seconds max_reconnect_interval{30};
  // Retries a failed or refused first connect every connect_retry_interval instead of
  // reporting it.
  bool connect_retry = false;
  std::chrono::seconds connect_retry_interval{5};
  // After every successful connect, reconnects included.
  std::function<void(Session& session)> on_connect;
  // When an established connection breaks, with the cause.
  std::function<void(const Error&)> on_connection_lost;
};

class Session {
 public:
  virtual ~Session() = default;

  // Starts connecting (unless a connect is already under way) and waits for its outcome or
  // the end of `ctx`, whichever comes first; the end of `ctx` does not stop the attempt. With
  // connect_retry the outcome is normally only success. A refusal's error text is the CONNACK
  // text ("not Authorized", "bad user name or password", "identifier rejected", ...).
  virtual Result<void> Connect(const Context& ctx) = 0;

  // Subscribes `topic` with `qos` and routes its messages to `handler`, one at a time in order
  // of arrival; waits for the broker's answer or the end of `ctx`.
  virtual Result<void> Subscribe(const Context& ctx, const std::string& topic, int qos,
                                 MessageHandler handler) = 0;

  // Publishes and waits until the exchange of `qos` completed or `ctx` ended.
  virtual Result<void> Publish(const Context& ctx, const std::string& topic,
                               const std::string& payload, int qos, bool retained) = 0;

  // Closes the connection and stops every attempt, allowing `grace` for outstanding work.
  virtual void Disconnect(std::chrono::milliseconds grace) = 0;

  // True while connected, and while the session is connecting or reconnecting by itself;
  // false once it has stopped trying.
  virtual bool IsConnected() const = 0;
};

using SessionFactory = std::function<std::unique_ptr<Session>(SessionOptions)>;

// Sessions on our MQTT client (net/mqtt), over plain TCP.
std::unique_ptr<Session> NewNetSession(SessionOptions options);

}  // namespace valdry::mqtt
