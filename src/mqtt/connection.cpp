// The long-lived connection: refresh publication, connect, subscription on every connect, and
// the watchdog that forces a reconnect once the MQTT session has stopped trying by itself.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "applog/log.h"
#include "mqtt/client_impl.h"
#include "mqtt/identity_map.h"

namespace valdry::mqtt {
namespace {

// Blocks until `ctx` ends.
void WaitForEnd(const Context& ctx) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  (void)ctx.Wait(cv, lock, [] { return false; });
}

}  // namespace

Result<void> Client::Impl::connectAndLoop(const Context& ctx) {
  const auto credentials = store();
  if (!credentials || credentials->username.empty() || credentials->password.empty() ||
      credentials->id.empty()) {
    return Error("no credentials");
  }

  Json refresh = identityMap(identity);
  const std::vector<std::string> printers = deps.list_printers();
  refresh["printers"] = printers;  // an empty list stays an empty JSON array
  applog::Info("publishing refresh", {{"printers", printers.size()}});
  if (auto published = Publish(ctx, Payload{std::string(kRefreshAction), std::move(refresh)});
      !published.ok()) {
    return Error::Wrap("publish refresh", published.error());
  }

  SessionOptions options;
  options.host = opts.broker_host;
  options.port = opts.broker_port;
  options.client_id = credentials->id;
  options.username = credentials->username;
  options.password = credentials->password;
  options.clean_session = false;  // the broker keeps the subscription and queues messages
  options.keep_alive = kKeepAlive;
  options.ping_timeout = kPingTimeout;
  options.connect_timeout = kConnectTimeout;
  options.write_timeout = kWriteTimeout;
  options.auto_reconnect = true;
  options.max_reconnect_interval = kMaxReconnectInterval;
  options.connect_retry = true;
  options.connect_retry_interval = kConnectRetryInterval;
  options.on_connect = [this, ctx, id = credentials->id](Session& session) {
    onConnect(ctx, session, id);
  };
  options.on_connection_lost = [this](const Error& cause) { onConnectionLost(cause); };
  std::shared_ptr<Session> session = deps.new_session(std::move(options));
  {
    std::unique_lock lock(mu);
    mqtt_ = session;
  }

  // With connect retry the session keeps trying a failed or refused first connect, so this
  // normally returns only once connected; the end of the run context also ends the wait.
  if (auto connected = session->Connect(ctx); !connected.ok()) {
    session->Disconnect(ctx.Done() ? kDisconnectGrace : std::chrono::milliseconds(0));
    if (ctx.Done()) return ctx.Err();
    return Error::Wrap("connect", connected.error());
  }

  std::jthread watchdog([this, ctx, session] { watchConnection(ctx, *session); });
  WaitForEnd(ctx);
  watchdog.join();
  session->Disconnect(kDisconnectGrace);
  return ctx.Err();
}

void Client::Impl::onConnect(const Context& ctx, Session& session, const std::string& id) {
  applog::Info("connected to broker");
  status("connected");
  auto subscribed = session.Subscribe(ctx, "device/" + id + "/incoming", /*qos=*/2,
                                      [this](const Message& message) { onMessage(message); });
  if (!subscribed.ok()) applog::Error("subscribe failed", {{"err", subscribed.error()}});
  // Also after a failed subscription: the link is up, and the next reconnect subscribes again.
  setListening(true);
}

void Client::Impl::onConnectionLost(const Error& cause) {
  applog::Error("connection lost", {{"err", cause}});
  status("disconnected");
  setListening(false);
}

void Client::Impl::watchConnection(const Context& ctx, Session& session) {
  using Clock = std::chrono::steady_clock;
  const Timing& timing = deps.timing;
  std::optional<Clock::time_point> down_since;
  auto next_tick = Clock::now() + timing.watchdog_tick;
  while (ctx.Sleep(next_tick - Clock::now()).ok()) {
    // Like a ticker: ticks missed while a forced reconnect waited are dropped.
    do next_tick += timing.watchdog_tick;
    while (next_tick <= Clock::now());

    if (session.IsConnected()) {  // up, or being (re)established by the session itself
      if (!listening()) {
        status("connected");
        setListening(true);
      }
      down_since.reset();
      continue;
    }
    if (listening()) {
      status("disconnected");
      setListening(false);
    }
    if (!down_since) {
      down_since = Clock::now();
    } else if (Clock::now() - *down_since > timing.stall_limit) {
      applog::Warn("mqtt client stuck disconnected, forcing reconnect");
      session.Disconnect(std::chrono::milliseconds(0));
      const Context wait = ctx.WithTimeout(timing.forced_connect_wait);
      auto connected = session.Connect(wait);
      // A wait that merely ran out reports nothing: the session goes on trying.
      if (!connected.ok() && !wait.Done()) {
        applog::Warn("forced reconnect failed", {{"err", connected.error()}});
      }
      down_since = Clock::now();
    }
  }
}

}  // namespace valdry::mqtt
