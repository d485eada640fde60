// BrokerLink: the seam between the device link and its MQTT connection to the broker, so that
// the run loop, watchdog and dispatch can be tested against a fake. NewBrokerLink binds it to
// our client in net/mqtt; the options, messages and handlers are net/mqtt's own.
//
// Threads: the link's own tasks call the options' on_connect and on_connection_lost and the
// message handlers (never its network thread, so they may block and call back into the link);
// any thread may call the operations.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "net/mqtt/options.h"
#include "net/mqtt/session.h"

namespace valdry::link {

class BrokerLink {
 public:
  virtual ~BrokerLink() = default;

  // Starts connecting (unless a connect is already under way) and waits for its outcome or
  // the end of `ctx`, whichever comes first; the end of `ctx` does not stop the attempt. With
  // connect_retry the outcome is normally only success. A refusal carries the error kind of
  // its CONNACK code (net::mqtt::kErrNotAuthorized, ...).
  virtual Result<void> Connect(const Context& ctx) = 0;

  // Subscribes `filter` with `qos` and routes its messages to `handler`, one at a time in
  // order of arrival; waits for the broker's answer or the end of `ctx`.
  virtual Result<void> Subscribe(const Context& ctx, const std::string& filter, std::uint8_t qos,
                                 net::mqtt::MessageHandler handler) = 0;

  // Publishes and waits until the exchange of `qos` completed or `ctx` ended.
  virtual Result<void> Publish(const Context& ctx, const std::string& topic,
                               const std::string& payload, std::uint8_t qos, bool retained) = 0;

  // Closes the connection and stops every attempt, allowing `grace` for outstanding work.
  virtual void Disconnect(std::chrono::milliseconds grace) = 0;

  // True only while a connection to the broker is up (its CONNACK accepted, not yet lost).
  virtual bool IsConnectionUp() const = 0;

  // True while connected, and also while the link is connecting or reconnecting by itself;
  // false once it has stopped trying.
  virtual bool IsConnectedOrReconnecting() const = 0;
};

using BrokerLinkFactory = std::function<std::unique_ptr<BrokerLink>(net::mqtt::Options)>;

// Links on our MQTT client (net/mqtt), over the way to the broker that options.broker names:
// plain TCP, TLS or WebSocket over TLS, the TLS ones through the proxy that the system names
// for the broker (net/transport/stream.h).
// The options' on_connect runs on the link's event thread, which may use the link.
std::unique_ptr<BrokerLink> NewBrokerLink(net::mqtt::Options options);

}  // namespace valdry::link
