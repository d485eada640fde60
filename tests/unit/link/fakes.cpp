/*
 * Stands in for a broker connection and a log sink, so that tests can script outcomes and wait for
 * effects without a network. Links made by the factory ask the net's replaceable functions for
 * each result and record the calls in the net under mu_. Changed then wakes WaitFor, which checks
 * its condition again. Functions and callbacks supplied from outside run with mu_ released,
 * because they may call back into the net. The net must outlive its factory and links, which point
 * to it.
 */
#include "fakes.h"

namespace valdry::link::testing {

class FakeNet::FakeLink : public BrokerLink {
 public:
  FakeLink(FakeNet& net, std::size_t index, net::mqtt::Options options)
      : net_(net), index_(index), options_(std::move(options)) {}

  // A newer link may have taken over live_ already, so it is cleared only if it still points here.
  ~FakeLink() override {
    std::lock_guard lock(net_.mu_);
    if (net_.live_ == this) net_.live_ = nullptr;
  }

  // The attempt is counted before its outcome is known, so failed and blocked connects show up in
  // the record too.
  Result<void> Connect(const Context& ctx) override {
    {
      std::lock_guard lock(net_.mu_);
      ++net_.records_[index_].connects;
    }
    net_.Changed();
    const Outcome outcome = net_.connect(options_);
    if (!outcome) return Block(ctx);
    if (!outcome->ok()) return *outcome;
    // The state goes up before on_connect runs, so a callback that asks IsConnectionUp gets true.
    // A link without connect retry leaves the shared state alone.
    if (options_.connect_retry) net_.SetLinkState(LinkState::kUp);
    if (options_.on_connect) options_.on_connect("127.0.0.1:1883");
    return Ok();
  }

  Result<void> Subscribe(const Context&, const std::string& topic, std::uint8_t qos,
                         net::mqtt::MessageHandler handler) override {
    auto result = net_.subscribe(topic);
    {
      std::lock_guard lock(net_.mu_);
      // Refused subscriptions are listed as well, for example "a/b qos=1", but only an accepted
      // one gets a handler. Subscribing to the same topic again replaces the handler.
      net_.subscriptions_.push_back(topic + " qos=" + std::to_string(qos));
      if (result.ok()) net_.handlers_[topic] = std::move(handler);
    }
    net_.Changed();
    return result;
  }

  Result<void> Publish(const Context& ctx, const std::string& topic, const std::string& payload,
                       std::uint8_t qos, bool retained) override {
    Publication publication{topic, payload, qos, retained};
    const Outcome outcome = net_.publish(publication);
    if (!outcome) return Block(ctx);
    // Only accepted publications are kept; a refused or blocked one leaves no entry.
    if (outcome->ok()) {
      std::lock_guard lock(net_.mu_);
      net_.publications_.push_back(std::move(publication));
    }
    net_.Changed();
    return *outcome;
  }

  void Disconnect(std::chrono::milliseconds grace) override {
    {
      std::lock_guard lock(net_.mu_);
      net_.records_[index_].disconnects.push_back(grace);
    }
    net_.Changed();
    net_.disconnect(options_);
  }

  bool IsConnectionUp() const override {
    std::lock_guard lock(net_.mu_);
    return net_.state_ == LinkState::kUp;
  }

  bool IsConnectedOrReconnecting() const override {
    bool trying = false;
    {
      std::lock_guard lock(net_.mu_);
      // Counted as a change, so a WaitFor condition on WatchdogTicks is checked after each query.
      ++net_.trying_queries_;
      trying = net_.state_ != LinkState::kStopped;
    }
    net_.Changed();
    return trying;
  }

  const net::mqtt::Options& Options() const { return options_; }

 private:
  // The condition is never true, so wakeups from Changed do not end the wait; only the context
  // does, and its error is returned.
  Result<void> Block(const Context& ctx) {
    std::unique_lock lock(net_.mu_);
    auto waited = ctx.Wait(net_.cv_, lock, [] { return false; });
    return waited.ok() ? Result<void>(Error("unreachable")) : waited.error();
  }

  FakeNet& net_;
  std::size_t index_;
  net::mqtt::Options options_;
};

BrokerLinkFactory FakeNet::Factory() {
  return [this](net::mqtt::Options options) -> std::unique_ptr<BrokerLink> {
    std::unique_lock lock(mu_);
    records_.push_back(Record{options, 0, {}});
    // Records are only ever appended, so the index stays valid when the vector grows, where a
    // pointer to the record would not.
    auto link = std::make_unique<FakeLink>(*this, records_.size() - 1, std::move(options));
    if (link->Options().connect_retry) live_ = link.get();
    // Changed locks mu_ itself, and a std::mutex must not be locked twice by one thread.
    lock.unlock();
    Changed();
    return link;
  };
}

void FakeNet::SetLinkState(LinkState state) {
  {
    std::lock_guard lock(mu_);
    state_ = state;
  }
  Changed();
}

int FakeNet::WatchdogTicks() {
  std::lock_guard lock(mu_);
  return trying_queries_;
}

// The callback is copied under the lock and run after it, on the calling thread, when the new
// state is already visible. Without a live link only the state changes.
void FakeNet::LoseConnection(const Error& cause) {
  std::function<void(const Error&)> lost;
  {
    std::lock_guard lock(mu_);
    state_ = LinkState::kReconnecting;
    if (live_ != nullptr) lost = live_->Options().on_connection_lost;
  }
  Changed();
  if (lost) lost(cause);
}

void FakeNet::Reconnect() {
  std::function<void(const std::string& node)> on_connect;
  {
    std::lock_guard lock(mu_);
    state_ = LinkState::kUp;
    if (live_ != nullptr) on_connect = live_->Options().on_connect;
  }
  Changed();
  if (on_connect) on_connect("127.0.0.1:1883");
}

void FakeNet::Confirm(const std::vector<std::uint16_t>& packet_ids, bool all) {
  std::function<void(const std::vector<std::uint16_t>&, bool)> confirmed;
  {
    std::lock_guard lock(mu_);
    if (live_ != nullptr) confirmed = live_->Options().on_acknowledgements_confirmed;
  }
  if (confirmed) confirmed(packet_ids, all);
}

bool FakeNet::Deliver(const std::string& topic, const std::string& payload) {
  return Deliver(net::mqtt::Message{topic, payload, 2, false});
}

bool FakeNet::Deliver(const net::mqtt::Message& message) {
  net::mqtt::MessageHandler handler;
  {
    std::lock_guard lock(mu_);
    // Topics are compared as plain strings, so a handler stored under a wildcard filter is not
    // found for a concrete topic.
    auto it = handlers_.find(message.topic);
    if (it == handlers_.end()) return false;
    handler = it->second;
  }
  handler(message);
  return true;
}

std::vector<FakeNet::Record> FakeNet::Sessions() {
  std::lock_guard lock(mu_);
  return records_;
}

std::vector<Publication> FakeNet::Publications() {
  std::lock_guard lock(mu_);
  return publications_;
}

std::vector<std::string> FakeNet::Subscriptions() {
  std::lock_guard lock(mu_);
  return subscriptions_;
}

// The generation is read before the condition is checked. If it was 7 and a change during the
// check makes it 8, the wait returns at once and the condition is checked again, so no change is
// missed. The condition runs unlocked because it calls accessors that take mu_. After a timeout it
// gets one last check.
bool FakeNet::WaitFor(const std::function<bool(FakeNet&)>& ready,
                      std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(mu_);
      seen = generation_;
    }
    if (ready(*this)) return true;
    std::unique_lock lock(mu_);
    if (!cv_.wait_until(lock, deadline, [&] { return generation_ != seen; })) {
      lock.unlock();
      return ready(*this);
    }
  }
}

// Call without holding mu_. All waiters are woken because blocked links and WaitFor share cv_.
void FakeNet::Changed() {
  std::lock_guard lock(mu_);
  ++generation_;
  cv_.notify_all();
}

LogCapture::LogCapture() : state_(std::make_shared<State>()) {}

Result<void> LogCapture::Handle(const applog::Record& record) const {
  LoggedRecord logged{record.level, record.message, {}};
  // If a key occurs twice, the later value wins.
  for (const auto& attr : record.attrs) logged.attrs[attr.key] = applog::ValueText(attr.value);
  std::lock_guard lock(state_->mu);
  state_->records.push_back(std::move(logged));
  state_->cv.notify_all();
  return Ok();
}

// The derived sink writes to the same State, so its records appear in the original capture. The
// attributes given here are not added to them.
std::shared_ptr<const applog::Sink> LogCapture::WithAttrs(std::vector<applog::Attr>) const {
  return std::shared_ptr<const applog::Sink>(new LogCapture(state_));
}

std::shared_ptr<const applog::Sink> LogCapture::WithGroup(std::string) const {
  return std::shared_ptr<const applog::Sink>(new LogCapture(state_));
}

std::vector<LoggedRecord> LogCapture::Records() const {
  std::lock_guard lock(state_->mu);
  return state_->records;
}

std::vector<LoggedRecord> LogCapture::Find(const std::string& message) const {
  std::vector<LoggedRecord> found;
  // Records returns a copy, so moving out of it leaves the stored records intact.
  for (auto& r : Records()) {
    if (r.message == message) found.push_back(std::move(r));
  }
  return found;
}

// Returns every match so far, which can be more than count, or fewer after a timeout; callers must
// check the size before indexing.
std::vector<LoggedRecord> LogCapture::WaitFor(const std::string& message, std::size_t count,
                                              std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(state_->mu);
  // Reads the records directly, since Find would lock the mutex already held here.
  const auto matching = [&] {
    std::vector<LoggedRecord> found;
    for (const auto& r : state_->records) {
      if (r.message == message) found.push_back(r);
    }
    return found;
  };
  state_->cv.wait_until(lock, deadline, [&] { return matching().size() >= count; });
  return matching();
}

}  // namespace valdry::link::testing
