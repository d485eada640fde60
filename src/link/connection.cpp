// The long-lived connection: refresh publication, connect, subscription on every connect, and
// the watchdog that forces a reconnect once the link has stopped trying by itself.
#include <cstdlib>
#include <memory>
#include <optional>

#include "applog/log.h"
#include "common/settings.h"
#include "common/text.h"
#include "link/device_link_impl.h"
#include "link/identity_map.h"

namespace valdry::link {

Result<void> DeviceLink::Impl::connectAndLoop(const Context& ctx) {
  const auto credentials = store();
  if (!credentials || credentials->username.empty() || credentials->password.empty() ||
      credentials->id.empty()) {
    return Error("no credentials");
  }

  Json refresh = identityMap(identity);
  const std::vector<std::string> printers = deps.list_printers();
  refresh["printers"] = printers;  // an empty list stays an empty JSON array
  applog::Info("publishing refresh", {{"printers", printers.size()}});
  if (auto published = Publish(ctx, Envelope{std::string(kRefreshAction), std::move(refresh)});
      !published.ok()) {
    return Error::Wrap("publish refresh", published.error());
  }

  net::mqtt::Options options;
  options.broker = *opts.broker;
  options.ca_file = GetSettings().ca_file;
  options.client_id = credentials->id;
  options.username = credentials->username;
  options.password = credentials->password;
  options.clean_session = false;  // the broker keeps the subscription and queues messages
  options.keep_alive = kKeepAlive;
  options.ping_timeout = kPingTimeout;
  options.connect_timeout = kConnectTimeout;
  options.write_timeout = kWriteTimeout;
  options.auto_reconnect = true;
  options.max_reconnect_delay = kMaxReconnectDelay;
  options.connect_retry = true;
  options.connect_retry_interval = kConnectRetryInterval;
#ifdef VALDRY_TEST_HOOKS
  // The fleet benchmark measures a fleet's return after a broker restart without the jitter
  // of the reconnect waits as well.
  if (const char* off = std::getenv("VALDRY_TEST_NO_RECONNECT_JITTER"); off && *off == '1') {
    options.random_fraction = [] { return 1.0; };
  }
  // The soak restarts the broker every few seconds; a connection counts as lasting (and the
  // reconnect delay starts again from one second) after one keep-alive interval.
  if (const char* value = std::getenv("VALDRY_TEST_KEEP_ALIVE_SECONDS")) {
    if (const auto seconds = ParseDecimal(value); seconds && *seconds > 0 && *seconds < 3600) {
      options.keep_alive = std::chrono::seconds(*seconds);
    }
  }
#endif
  // The on-connect handler subscribes on the link it belongs to, which exists only once
  // created; the link runs the handler only after the Connect below, so the pointer is set.
  auto created = std::make_shared<BrokerLink*>(nullptr);
  options.on_connect = [this, ctx, id = credentials->id, created](const std::string& node) {
    onConnect(ctx, **created, id, node);
  };
  options.on_connection_lost = [this](const Error& cause) { onConnectionLost(cause); };
  options.on_acknowledgements_confirmed = [this](const std::vector<std::uint16_t>& ids, bool all) {
    delivery_.AcknowledgementsConfirmed(ids, all);
  };
  // Shared with the update task, which closes it for a restart (PauseMessages).
  const std::shared_ptr<BrokerLink> link = deps.new_broker_link(std::move(options));
  *created = link.get();
  setLink(link);
  // Takes the link back from the update task, whichever way this function returns.
  struct ForgetLink {
    DeviceLink::Impl& impl;
    ~ForgetLink() { impl.setLink(nullptr); }
  } forget_link{*this};

  // With connect retry the link keeps trying a failed or refused first connect, so this
  // normally returns only once connected; the end of the run context also ends the wait.
  if (auto connected = link->Connect(ctx); !connected.ok()) {
    if (!ctx.Done()) {
      link->Disconnect(std::chrono::milliseconds(0));
      return Error::Wrap("connect", connected.error());
    }
    // The connection may have come up just as the context ended: it says goodbye.
    closeAtEnd(*link);
    return ctx.Err();
  }

  // This thread waits for the run context to end anyway: it watches the link meanwhile.
  watchConnection(ctx, *link);
  closeAtEnd(*link);
  return ctx.Err();
}

void DeviceLink::Impl::onConnect(const Context& ctx, BrokerLink& link, const std::string& id,
                                 const std::string& node) {
  applog::Info("connected to broker", {{"broker", FormatBrokerUrl(*opts.broker)}, {"node", node}});
  setNode(node);  // before the status, whose listeners read it
  status("connected");
  if (paused()) {
    // A connection made while messages are paused takes none: without a subscription on it,
    // the broker keeps them (ResumeMessages connects afresh).
    applog::Info("messages paused, not subscribing");
    return;
  }
  // Each message takes the path of delivery.h, and is acknowledged once Handle returns.
  auto subscribed =
      link.Subscribe(ctx, "device/" + id + "/incoming", /*qos=*/2,
                     [this](const net::mqtt::Message& message) { delivery_.Handle(message); });
  if (!subscribed.ok()) applog::Error("subscribe failed", {{"err", subscribed.error()}});
  // Also after a failed subscription: the link is up, and the next reconnect subscribes again.
  setListening(true);
}

void DeviceLink::Impl::onConnectionLost(const Error& cause) {
  applog::Error("connection lost", {{"err", cause}});
  setNode("");
  status("disconnected");
  setListening(false);
}

// Until the context ends: every tick, reports a connection that is down while the client still
// counts itself as listening, and forces a reconnect once the link has stopped trying by
// itself for longer than the stall limit. The status follows the connection itself: a
// reconnect still under way is not "connected", and only the on-connect handler reports that.
void DeviceLink::Impl::watchConnection(const Context& ctx, BrokerLink& link) {
  using Clock = std::chrono::steady_clock;
  const Timing& timing = deps.timing;
  std::optional<Clock::time_point> down_since;
  auto next_tick = Clock::now() + timing.watchdog_tick;
  while (ctx.Sleep(next_tick - Clock::now()).ok()) {
    // Like a ticker: ticks missed while a forced reconnect waited are dropped.
    do next_tick += timing.watchdog_tick;
    while (next_tick <= Clock::now());

    if (noticeConnectionDown(link)) status("disconnected");
    // Closed on purpose while messages are paused: left closed.
    if (link.IsConnectedOrReconnecting() || paused()) {
      down_since.reset();
      continue;
    }
    if (!down_since) {
      down_since = Clock::now();
    } else if (Clock::now() - *down_since > timing.stall_limit) {
      applog::Warn("mqtt client stuck disconnected, forcing reconnect");
      link.Disconnect(std::chrono::milliseconds(0));
      const Context wait = ctx.WithTimeout(timing.forced_connect_wait);
      auto connected = link.Connect(wait);
      // A wait that merely ran out reports nothing: the link goes on trying.
      if (!connected.ok() && !wait.Done()) {
        applog::Warn("forced reconnect failed", {{"err", connected.error()}});
      }
      down_since = Clock::now();
    }
  }
}

// Clears `listening` when the connection is down; true when it was set. Checked and cleared
// under one lock, so that an on-connect handler that sets it meanwhile is never overruled.
bool DeviceLink::Impl::noticeConnectionDown(const BrokerLink& link) {
  WriterLock lock(mu_);
  if (!listening_ || link.IsConnectionUp()) return false;
  listening_ = false;
  node_.clear();
  return true;
}

}  // namespace valdry::link
