// Creation of a DeviceLink, its run loop and its guarded state.
#include "link/device_link.h"

#include <algorithm>

#include "applog/log.h"
#include "common/settings.h"
#include "link/device_link_impl.h"
#include "net/mqtt/options.h"

namespace valdry::link {

DeviceLink::Impl::Impl(Options options, Dependencies dependencies, sysinfo::Identity id)
    : opts(std::move(options)),
      identity(std::move(id)),
      deps(std::move(dependencies)),
      delivery_(deliveryOptions()) {}

// The delivery runs the link's own actions under their names, and tells of the registry's
// actions for ActionRunning and PauseMessages.
InboundDelivery::Options DeviceLink::Impl::deliveryOptions() {
  return InboundDelivery::Options{
      .app_name = opts.app_name,
      .logs = opts.logs,
      .actions = opts.actions,
      .built_ins = {{std::string(kClaimedAction), [this](const Json& p) { claimed(p); }},
                    {std::string(kShortCodeAction), [this](const Json& p) { shortCode(p); }}},
      .on_action_running = [this](bool running) { setActionRunning(running); },
  };
}

Result<std::unique_ptr<DeviceLink>> DeviceLink::New(Options options) {
  return New(std::move(options), DefaultDependencies());
}

Result<std::unique_ptr<DeviceLink>> DeviceLink::New(Options options, Dependencies deps) {
  if (options.app_name.empty()) return Error("AppName is required");
  if (!options.broker) options.broker = GetSettings().broker;
  auto identity =
      sysinfo::Collect(options.app_name, static_cast<std::int64_t>(options.device_type));
  auto impl = std::make_unique<Impl>(std::move(options), std::move(deps), std::move(identity));
  for (const auto& action : impl->options().actions) {
    applog::Info("loaded action", {{"name", action->Name()}});
  }
  return std::unique_ptr<DeviceLink>(new DeviceLink(std::move(impl)));
}

DeviceLink::DeviceLink(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DeviceLink::~DeviceLink() = default;

Result<void> DeviceLink::Run(const Context& ctx) { return impl_->Run(ctx); }
std::optional<config::Store> DeviceLink::Store() const { return impl_->store(); }
sysinfo::Identity DeviceLink::Identity() const { return impl_->Identity(); }
bool DeviceLink::Listening() const { return impl_->listening(); }
std::string DeviceLink::Node() const { return impl_->node(); }
bool DeviceLink::ActionRunning() const { return impl_->actionRunning(); }
Result<bool> DeviceLink::PauseMessages(const Context& ctx, std::chrono::milliseconds bound) {
  return impl_->pauseMessages(ctx, bound);
}
void DeviceLink::ResumeMessages() { impl_->resumeMessages(); }
void DeviceLink::AwaitClose(const Context& ctx) { impl_->awaitClose(ctx); }

Result<void> DeviceLink::Impl::Run(const Context& ctx) {
  // Tells AwaitClose of the end, whichever way Run returns.
  struct EndOfRun {
    DeviceLink::Impl& impl;
    ~EndOfRun() { impl.closed(); }
  } end_of_run{*this};
  delivery_.OpenJournal();
  auto delay = deps.timing.first_delay;
  bool reregistered = false;
  // Waits the delay, then doubles it while it is below the limit; the delay is shared by every
  // kind of failure and never reset, so the waits run 5, 10, 20, 40, 80, 80 ... s.
  const auto back_off = [&]() -> Result<void> {
    if (auto waited = deps.sleep(ctx, delay); !waited.ok()) return waited.error();
    if (delay < deps.timing.doubling_limit) delay *= 2;
    return Ok();
  };
  while (true) {
    if (auto ensured = ensureCredentials(ctx); !ensured.ok()) {
      applog::Error("ensure credentials failed", {{"err", ensured.error()}});
      if (auto waited = back_off(); !waited.ok()) return waited.error();
      continue;
    }
    auto looped = connectAndLoop(ctx);
    if (ctx.Done()) return ctx.Err();
    if (looped.ok()) return Ok();
    applog::Error("mqtt loop failed", {{"err", looped.error()}});
    if (isConnectionRefused(looped.error()) && !reregistered) {
      // The broker no longer knows these credentials: drop them and register afresh, once.
      applog::Warn("credentials rejected, re-registering once");
      {
        MutexLock file(file_mu_);
        (void)config::Remove(opts.app_name);
        setStore(std::nullopt);
      }
      reregistered = true;
      continue;
    }
    if (auto waited = back_off(); !waited.ok()) return waited.error();
  }
}

bool isConnectionRefused(const Error& err) {
  return err.Is(net::mqtt::kErrRefusedNotAuthorized) ||
         err.Is(net::mqtt::kErrRefusedBadCredentials) || err.Is(net::mqtt::kErrRefusedIdentifier);
}

void DeviceLink::Impl::status(const std::string& text) {
  if (opts.on_status) opts.on_status(text);
  if (opts.logs) applog::Info("status", {{"msg", text}});
}

void DeviceLink::Impl::setListening(bool value) {
  WriterLock lock(mu_);
  listening_ = value;
}

bool DeviceLink::Impl::listening() const {
  ReaderLock lock(mu_);
  return listening_;
}

void DeviceLink::Impl::setNode(std::string node) {
  WriterLock lock(mu_);
  node_ = std::move(node);
}

std::string DeviceLink::Impl::node() const {
  ReaderLock lock(mu_);
  return node_;
}

void DeviceLink::Impl::setStore(std::optional<config::Store> store) {
  WriterLock lock(mu_);
  store_ = std::move(store);
}

std::optional<config::Store> DeviceLink::Impl::store() const {
  ReaderLock lock(mu_);
  return store_;
}

bool DeviceLink::Impl::actionRunning() const {
  MutexLock lock(pause_mu_);
  return action_running_;
}

bool DeviceLink::Impl::paused() const {
  MutexLock lock(pause_mu_);
  return paused_;
}

void DeviceLink::Impl::setActionRunning(bool running) {
  {
    MutexLock lock(pause_mu_);
    action_running_ = running;
  }
  pause_cv_.notify_all();
}

std::shared_ptr<BrokerLink> DeviceLink::Impl::currentLink() const {
  ReaderLock lock(mu_);
  return link_;
}

void DeviceLink::Impl::setLink(std::shared_ptr<BrokerLink> link) {
  WriterLock lock(mu_);
  link_ = std::move(link);
}

Result<bool> DeviceLink::Impl::pauseMessages(const Context& ctx, std::chrono::milliseconds bound) {
  const auto deadline = Context::Clock::now() + bound;
  {
    MutexLock lock(pause_mu_);
    paused_ = true;
  }
  // The session stops starting handlers at once, waits for the running one and for the
  // acknowledgement exchanges, then says DISCONNECT; the watchdog leaves it closed.
  if (auto link = currentLink()) link->Disconnect(bound);
  // Without a connection the session waits for nothing: an action may still be running.
  MutexLock lock(pause_mu_);
  const auto left = std::max(deadline - Context::Clock::now(), Context::Clock::duration::zero());
  auto idle = ctx.WaitFor(pause_cv_, lock, left,
                          [this]() VALDRY_REQUIRES(pause_mu_) { return !action_running_; });
  if (!idle.ok()) return idle.error();
  return *idle;
}

void DeviceLink::Impl::resumeMessages() {
  {
    MutexLock lock(pause_mu_);
    paused_ = false;
  }
  auto link = currentLink();
  if (!link) return;  // the run loop connects when it makes its next link
  // A connection made while paused has no subscription: start from a fresh one. The wait
  // is not needed; the link goes on trying by itself.
  link->Disconnect(std::chrono::milliseconds(0));
  (void)link->Connect(Context().WithTimeout(std::chrono::milliseconds(0)));
}

void DeviceLink::Impl::closeAtEnd(BrokerLink& link) {
  // Only a connection that is up has a goodbye to wait for; closing one that is down (a
  // connect or a reconnect under way) sends nothing.
  const bool up = link.IsConnectionUp();
  {
    MutexLock lock(close_mu_);
    closing_ = up;
  }
  link.Disconnect(kDisconnectGrace);
  closed();
}

void DeviceLink::Impl::closed() {
  {
    MutexLock lock(close_mu_);
    closed_ = true;
  }
  close_cv_.notify_all();
}

bool DeviceLink::Impl::connectionUp() const {
  ReaderLock lock(mu_);
  return link_ && link_->IsConnectionUp();
}

void DeviceLink::Impl::awaitClose(const Context& ctx) {
  // Asked before close_mu_ is taken, which is never held with another lock, and without a
  // share of the link: the last share's release ends the session, which waits for a running
  // action. Run sets `closing_` before its Disconnect ends a connection that is up: a
  // connection found down with `closing_` unset was down at the quit already, and has no
  // goodbye to wait for.
  const bool up = connectionUp();
  MutexLock lock(close_mu_);
  if (closed_ || (!up && !closing_)) return;
  (void)ctx.Wait(close_cv_, lock, [this]() VALDRY_REQUIRES(close_mu_) { return closed_; });
}

void DeviceLink::Impl::saveShortCode(const std::string& code) {
  MutexLock file(file_mu_);
  std::optional<config::Store> record;
  {
    WriterLock lock(mu_);
    if (!store_) return;  // nothing stored yet: the code is not kept anywhere
    store_->short_code = code;
    record = store_;
  }
  (void)deps.save_store(*record, opts.app_name);  // a failed save keeps the old file
}

}  // namespace valdry::link
