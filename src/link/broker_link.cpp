// The device link's BrokerLink on our MQTT client in net/mqtt.
#include "link/broker_link.h"

#include <utility>

namespace valdry::link {
namespace {

// Makes blocking calls of the session's asynchronous ones: each operation is started first, and
// its outcome then waited for.
class NetBrokerLink : public BrokerLink {
 public:
  explicit NetBrokerLink(net::mqtt::Options options) : session_(std::move(options)) {}

  // The attempt starts before the wait, so a context that has run out still leaves it going;
  // resumeMessages relies on this with a 0 ms timeout.
  Result<void> Connect(const Context& ctx) override { return session_.Connect().Wait(ctx); }

  Result<void> Subscribe(const Context& ctx, const std::string& filter, std::uint8_t qos,
                         net::mqtt::MessageHandler handler) override {
    return session_.Subscribe(filter, qos, std::move(handler)).Wait(ctx);
  }

  Result<void> Publish(const Context& ctx, const std::string& topic, const std::string& payload,
                       std::uint8_t qos, bool retained) override {
    return session_.Publish(topic, payload, qos, retained).Wait(ctx);
  }

  // This wait has a context that never ends, so `grace` alone bounds it: 0 ms from the watchdog,
  // the caller's bound from pauseMessages.
  void Disconnect(std::chrono::milliseconds grace) override {
    // The session closes the connection itself once the grace time is over.
    (void)session_.Disconnect(grace).Wait(Context());
  }

  bool IsConnectionUp() const override { return session_.IsConnectionUp(); }
  bool IsConnectedOrReconnecting() const override { return session_.IsConnectedOrReconnecting(); }

 private:
  // Held by value: releasing the link's last share ends the session, which waits for a running
  // action.
  net::mqtt::Session session_;
};

}  // namespace

std::unique_ptr<BrokerLink> NewBrokerLink(net::mqtt::Options options) {
  return std::make_unique<NetBrokerLink>(std::move(options));
}

}  // namespace valdry::link
