// Publishing to the backend on a short-lived connection of its own.
#include <fmt/format.h>

#include "common/settings.h"
#include "link/device_link_impl.h"

namespace valdry::link {

Result<void> DeviceLink::Impl::Publish(const Context& ctx, const Envelope& envelope) {
  const auto credentials = store();
  if (!credentials) return Error("no credentials");
  auto body = EncodeEnvelope(envelope);
  if (!body.ok()) return body.error();
  const std::string topic = fmt::format("backend/{}/{}/publish", credentials->id,
                                        static_cast<std::int64_t>(opts.device_type));

  net::mqtt::Options options;
  options.broker = *opts.broker;
  options.ca_file = GetSettings().ca_file;
  options.client_id = credentials->id;  // the long-lived connection's identifier
  options.username = credentials->username;
  options.password = credentials->password;
  // A clean session would make the broker discard the device's stored session: its
  // subscription and every QoS 1/2 message queued while the device was away, a message whose
  // handling a crash cut short included. This connection has no handler, so whatever the
  // broker delivers to it is neither handled nor acknowledged and stays queued for the
  // long-lived connection.
  options.clean_session = false;
  options.keep_alive = kPublishKeepAlive;
  options.ping_timeout = kPublishPingTimeout;
  options.connect_timeout = kPublishConnectTimeout;
  options.auto_reconnect = false;
  options.connect_retry = false;  // one attempt, so that a refusal reaches the caller
  const std::unique_ptr<BrokerLink> link = deps.new_broker_link(std::move(options));

  // Each node of a cluster's URL has its own connect limit, so the wait has one per node.
  const Context connect_wait = ctx.WithTimeout(deps.timing.publish_connect_wait *
                                               static_cast<int>(opts.broker->Nodes().size()));
  if (auto connected = link->Connect(connect_wait); !connected.ok()) {
    link->Disconnect(std::chrono::milliseconds(0));
    if (ctx.Done()) return ctx.Err();
    if (connect_wait.Done()) return Error("publish connect timeout");
    return connected.error();
  }

  const Context publish_wait = ctx.WithTimeout(deps.timing.publish_wait);
  auto published = link->Publish(publish_wait, topic, *body, /*qos=*/2, /*retained=*/false);
  link->Disconnect(kPublishCloseGrace);
  if (published.ok()) return Ok();
  if (ctx.Done()) return ctx.Err();
  if (publish_wait.Done()) return Error("publish timeout");
  return published.error();
}

}  // namespace valdry::link
