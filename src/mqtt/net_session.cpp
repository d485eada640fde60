// The Session of the device link on our MQTT client in net/mqtt.
#include <utility>

#include "mqtt/session.h"
#include "net/mqtt/session.h"

namespace valdry::mqtt {
namespace {

// Adapts the device link's Session interface to the client in net::mqtt. The constructor carries
// the options over and creates the inner session; Connect, Subscribe and Publish then start an
// operation there and wait for it under the caller's context. Events travel the other way, through
// callbacks that wrap the link's own handlers.
class NetSession : public Session {
 public:
  explicit NetSession(SessionOptions options) {
    net::mqtt::Options net;
    net.host = std::move(options.host);
    net.port = options.port;
    net.client_id = std::move(options.client_id);
    net.username = std::move(options.username);
    net.password = std::move(options.password);
    net.clean_session = options.clean_session;
    net.keep_alive = options.keep_alive;
    net.ping_timeout = options.ping_timeout;
    net.connect_timeout = options.connect_timeout;
    net.write_timeout = options.write_timeout;
    net.auto_reconnect = options.auto_reconnect;
    net.max_reconnect_delay = options.max_reconnect_interval;
    net.connect_retry = options.connect_retry;
    net.connect_retry_interval = options.connect_retry_interval;
    // An empty handler stays unset, since calling a wrapped empty std::function would throw. The
    // inner callback has no argument, so the wrapper captures this object to pass it on as the
    // Session.
    if (options.on_connect) {
      // Runs on the session's event thread, which may wait on the session's tokens.
      net.on_connect = [this, on_connect = std::move(options.on_connect)] { on_connect(*this); };
    }
    net.on_connection_lost = std::move(options.on_connection_lost);
    session_ = std::make_unique<net::mqtt::Session>(std::move(net));
  }

  Result<void> Connect(const Context& ctx) override { return session_->Connect().Wait(ctx); }

  Result<void> Subscribe(const Context& ctx, const std::string& topic, int qos,
                         MessageHandler handler) override {
    return session_
        ->Subscribe(
            topic, static_cast<std::uint8_t>(qos),
            [handler = std::move(handler)](const net::mqtt::Message& message) {
              // The two layers have separate Message types, so the fields are copied across.
              handler(Message{message.topic, message.payload, message.qos, message.retained});
            })
        .Wait(ctx);
  }

  Result<void> Publish(const Context& ctx, const std::string& topic, const std::string& payload,
                       int qos, bool retained) override {
    // The interface carries qos as an int; the MQTT levels 0 to 2 fit the narrower type.
    return session_->Publish(topic, payload, static_cast<std::uint8_t>(qos), retained).Wait(ctx);
  }

  // Takes no caller context, so the close is still waited for after the run context has ended.
  void Disconnect(std::chrono::milliseconds grace) override {
    // The session closes the connection itself once the grace time is over.
    (void)session_->Disconnect(grace).Wait(Context());
  }

  bool IsConnected() const override { return session_->IsConnected(); }

 private:
  // Owned here because its connect callback points back to this object.
  std::unique_ptr<net::mqtt::Session> session_;
};

}  // namespace

std::unique_ptr<Session> NewNetSession(SessionOptions options) {
  return std::make_unique<NetSession>(std::move(options));
}

}  // namespace valdry::mqtt
