// The Asio layer of Session: the stream, the timer and three threads around the I/O-free
// Protocol. Everything that touches `protocol_`, `conn_`, `ops_` or the timer runs on the
// network thread; other threads reach it by posting to `io_`.
#include "net/mqtt/session.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <asio.hpp>

#include "applog/log.h"
#include "common/mutex.h"
#include "common/text.h"
#include "common/thread_annotations.h"
#include "net/mqtt/protocol.h"
#include "net/mqtt/topic.h"
#include "net/transport/stream.h"

namespace valdry::net::mqtt {

namespace {

// How long a closing connection waits for the broker to close its end after our DISCONNECT.
constexpr auto kCloseLinger = std::chrono::seconds(2);

// One connection to the broker. Completion handlers hold it by shared_ptr and ignore
// themselves once it is no longer the Session's current connection.
struct Connection {
  Connection(asio::io_context& io, std::shared_ptr<transport::Stream> broker_stream)
      : stream(std::move(broker_stream)), linger(io) {}

  std::shared_ptr<transport::Stream> stream;
  std::string node;           // the broker node ("address:port") its TCP connection reached
  asio::steady_timer linger;  // bounds the final flush and drain of a closing connection
  std::array<char, 64 * 1024> read_buffer{};
  std::string pending;  // output not yet handed to a write
  std::string writing;  // output of the write in flight
  bool dialed = false;
  bool reading = false;
  bool write_busy = false;
  bool closing = false;
  bool draining = false;     // our end is shut for sending; reading until the broker closes
  bool read_closed = false;  // a read ended with the broker's close (or an error)
  bool finished = false;
  std::vector<std::shared_ptr<detail::TokenState>> on_closed;
};

// Closes the socket for good and finishes the operations that waited for it.
void Finish(const std::shared_ptr<Connection>& conn) {
  if (conn->finished) return;
  conn->finished = true;
  conn->stream->Close();
  conn->linger.cancel();
  for (auto& state : conn->on_closed) state->Complete(Ok());
  conn->on_closed.clear();
}

// Reads and drops what the broker still sends until it closes its end. Closing with unread
// data would reset the connection, and a reset makes the broker's system drop what it has
// received from us but not yet read: our last acknowledgements and the DISCONNECT.
void DrainRead(const std::shared_ptr<Connection>& conn) {
  if (conn->finished) return;
  if (conn->read_closed) return Finish(conn);
  if (conn->reading) return;  // the read in flight comes back here when it completes
  conn->reading = true;
  conn->stream->ReadSome(conn->read_buffer.data(), conn->read_buffer.size(),
                         [conn](Result<std::size_t> read) {
                           conn->reading = false;
                           if (!read.ok()) conn->read_closed = true;
                           DrainRead(conn);
                         });
}

void BeginDrain(const std::shared_ptr<Connection>& conn) {
  if (conn->draining || conn->finished) return;
  conn->draining = true;
  conn->stream->ShutdownSend();
  DrainRead(conn);
}

}  // namespace

class Session::Impl {
 public:
  explicit Impl(Options options);
  ~Impl();

  Token Connect();
  Token Subscribe(std::string filter, std::uint8_t qos, MessageHandler handler);
  Token Unsubscribe(std::string filter);
  Token Publish(std::string topic, std::string payload, std::uint8_t qos, bool retain);
  Token Disconnect(std::chrono::milliseconds grace);
  bool IsConnectionUp() const {
    MutexLock lock(active_mu_);
    return up_;
  }
  bool IsConnectedOrReconnecting() const {
    MutexLock lock(active_mu_);
    return active_;
  }

 private:
  using Command = std::function<void(OperationId)>;

  // Any thread: hands `command` with a new operation to the network thread.
  Token submit(Command command);

  // Network thread.
  void pump();
  void apply(Effect& effect);
  void dial();
  transport::StreamOptions streamOptions(const std::shared_ptr<Connection>& conn);
  // Closes the current connection; `on_closed` finish once it is closed.
  void closeConnection(bool flush, std::vector<std::shared_ptr<detail::TokenState>> on_closed = {});
  void startRead();
  void startWrite(const std::shared_ptr<Connection>& conn);
  void armTimer();
  void discardQueued();
  void drainHandled();
  void shutdown();

  // Delivery thread.
  void deliveryLoop();
  bool handle(const Delivery& delivery);
  std::shared_ptr<const MessageHandler> findHandler(const std::string& topic);
  void reportHandled(const Receipt& receipt, bool acknowledge);

  // Event thread.
  void eventLoop();
  void postEvent(std::function<void()> event);

  // Any thread: records that a Connect (true) or Disconnect (false) is on its way.
  void expect(bool active);
  // Network thread: a Connect or Disconnect command was handed to the protocol.
  void expected();

  const Options opts_;

  // IsConnectedOrReconnecting(): the protocol's view, except while a Connect or Disconnect is
  // still on its way to the network thread, when the caller's intent already counts.
  // IsConnectionUp(): the protocol's view alone.
  mutable Mutex active_mu_;
  bool active_ VALDRY_GUARDED_BY(active_mu_) = false;
  bool up_ VALDRY_GUARDED_BY(active_mu_) = false;
  int intents_in_flight_ VALDRY_GUARDED_BY(active_mu_) = 0;

  // Network thread state.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::steady_timer timer_;
  std::optional<TimePoint> armed_;
  Protocol protocol_;
  std::shared_ptr<Connection> conn_;
  std::map<OperationId, std::shared_ptr<detail::TokenState>> ops_;

  // Guards `closed_` so that no command is posted after the network thread's last one.
  Mutex submit_mu_;
  bool closed_ VALDRY_GUARDED_BY(submit_mu_) = false;
  OperationId next_op_ VALDRY_GUARDED_BY(submit_mu_) = 0;

  // Subscription handlers, in subscription order.
  Mutex handlers_mu_;
  std::vector<std::pair<std::string, std::shared_ptr<const MessageHandler>>> handlers_
      VALDRY_GUARDED_BY(handlers_mu_);

  // Delivery queue, and the last connection whose on_connect has returned.
  Mutex delivery_mu_;
  std::condition_variable_any delivery_cv_;
  std::deque<Delivery> queue_ VALDRY_GUARDED_BY(delivery_mu_);
  std::uint64_t connect_done_ VALDRY_GUARDED_BY(delivery_mu_) = 0;
  std::atomic<std::uint64_t> discards_{0};  // how often the queue was discarded
  std::atomic<bool> stopping_{false};

  // Handling results on their way back to the network thread.
  Mutex handled_mu_;
  std::vector<std::pair<Receipt, bool>> handled_ VALDRY_GUARDED_BY(handled_mu_);

  // Event thread queue.
  Mutex events_mu_;
  std::condition_variable_any events_cv_;
  std::deque<std::function<void()>> events_ VALDRY_GUARDED_BY(events_mu_);
  bool events_stopping_ VALDRY_GUARDED_BY(events_mu_) = false;

  std::thread net_thread_;
  std::thread delivery_thread_;
  std::thread event_thread_;
};

Session::Impl::Impl(Options options)
    : opts_(std::move(options)), work_(asio::make_work_guard(io_)), timer_(io_), protocol_(opts_) {
  net_thread_ = std::thread([this] { io_.run(); });
  delivery_thread_ = std::thread([this] { deliveryLoop(); });
  event_thread_ = std::thread([this] { eventLoop(); });
}

Session::Impl::~Impl() {
  {
    MutexLock lock(submit_mu_);
    closed_ = true;
  }
  asio::post(io_, [this] { shutdown(); });
  work_.reset();
  net_thread_.join();
  for (auto& [op, state] : ops_) state->Complete(Error("session closed"));
  ops_.clear();
  {
    MutexLock lock(delivery_mu_);
    stopping_ = true;
  }
  delivery_cv_.notify_all();
  delivery_thread_.join();
  {
    MutexLock lock(events_mu_);
    events_stopping_ = true;
  }
  events_cv_.notify_all();
  event_thread_.join();
}

// ---- commands -------------------------------------------------------------------------

Token Session::Impl::submit(Command command) {
  auto state = std::make_shared<detail::TokenState>();
  {
    MutexLock lock(submit_mu_);
    if (!closed_) {
      const OperationId op = ++next_op_;
      asio::post(io_, [this, op, state, command = std::move(command)] {
        ops_[op] = state;
        command(op);
        pump();
      });
      return Token(state);
    }
  }
  // Completed after the lock is released: a token's lock is never taken under another.
  state->Complete(Error("session closed"));
  return Token(state);
}

void Session::Impl::expect(bool active) {
  MutexLock lock(active_mu_);
  ++intents_in_flight_;
  active_ = active;
}

void Session::Impl::expected() {
  MutexLock lock(active_mu_);
  --intents_in_flight_;
}

Token Session::Impl::Connect() {
  expect(true);
  return submit([this](OperationId op) {
    expected();
    protocol_.Connect(Clock::now(), op);
  });
}

Token Session::Impl::Subscribe(std::string filter, std::uint8_t qos, MessageHandler handler) {
  if (auto valid = ValidateTopicFilter(filter); !valid) {
    auto state = std::make_shared<detail::TokenState>();
    state->Complete(valid.error());
    return Token(state);
  }
  {
    auto shared = std::make_shared<const MessageHandler>(std::move(handler));
    MutexLock lock(handlers_mu_);
    auto it = std::find_if(handlers_.begin(), handlers_.end(),
                           [&](const auto& entry) { return entry.first == filter; });
    if (it != handlers_.end()) {
      it->second = std::move(shared);
    } else {
      handlers_.emplace_back(filter, std::move(shared));
    }
  }
  return submit([this, filter = std::move(filter), qos](OperationId op) {
    protocol_.Subscribe(Clock::now(), filter, qos, op);
  });
}

Token Session::Impl::Unsubscribe(std::string filter) {
  {
    MutexLock lock(handlers_mu_);
    std::erase_if(handlers_, [&](const auto& entry) { return entry.first == filter; });
  }
  return submit([this, filter = std::move(filter)](OperationId op) {
    protocol_.Unsubscribe(Clock::now(), filter, op);
  });
}

Token Session::Impl::Publish(std::string topic, std::string payload, std::uint8_t qos,
                             bool retain) {
  return submit(
      [this, topic = std::move(topic), payload = std::move(payload), qos, retain](OperationId op) {
        protocol_.Publish(Clock::now(), topic, payload, qos, retain, op);
      });
}

Token Session::Impl::Disconnect(std::chrono::milliseconds grace) {
  expect(false);
  return submit([this, grace](OperationId op) {
    expected();
    protocol_.Disconnect(Clock::now(), grace, op);
  });
}

// ---- network thread -------------------------------------------------------------------

void Session::Impl::pump() {
  while (true) {
    // Before any token of this batch completes, so that a caller woken by its token
    // already sees IsConnectedOrReconnecting() and IsConnectionUp() of the state that completed it.
    {
      MutexLock lock(active_mu_);
      if (intents_in_flight_ == 0) active_ = protocol_.IsActive();
      up_ = protocol_.IsConnected();
    }
    auto effects = protocol_.TakeEffects();
    if (effects.empty()) break;
    for (auto& effect : effects) apply(effect);
  }
  if (conn_ && conn_->dialed && !conn_->reading && protocol_.WantsRead()) startRead();
  armTimer();
}

void Session::Impl::apply(Effect& effect) {
  std::visit(
      [this](auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, effect::Dial>) {
          dial();
        } else if constexpr (std::is_same_v<E, effect::Write>) {
          if (!conn_) return;
          conn_->pending.append(e.bytes);
          startWrite(conn_);
        } else if constexpr (std::is_same_v<E, effect::Close>) {
          std::vector<std::shared_ptr<detail::TokenState>> on_closed;
          for (auto op : e.then_complete) {
            if (auto it = ops_.find(op); it != ops_.end()) {
              on_closed.push_back(std::move(it->second));
              ops_.erase(it);
            }
          }
          closeConnection(e.flush, std::move(on_closed));
        } else if constexpr (std::is_same_v<E, effect::Deliver>) {
          {
            MutexLock lock(delivery_mu_);
            queue_.push_back(std::move(e.delivery));
          }
          delivery_cv_.notify_one();
        } else if constexpr (std::is_same_v<E, effect::DiscardQueued>) {
          discardQueued();
        } else if constexpr (std::is_same_v<E, effect::Complete>) {
          if (auto it = ops_.find(e.op); it != ops_.end()) {
            it->second->Complete(std::move(e.result));
            ops_.erase(it);
          }
        } else if constexpr (std::is_same_v<E, effect::Connected>) {
          const auto connection = e.connection;
          std::string node = conn_ ? conn_->node : std::string();
          if (node.empty()) node = JoinHostPort(opts_.broker.host, opts_.broker.port);
          if (conn_) conn_->stream->NodeAccepted();
          postEvent([this, connection, node = std::move(node)] {
            if (opts_.on_connect) opts_.on_connect(node);
            {
              MutexLock lock(delivery_mu_);
              connect_done_ = connection;
            }
            delivery_cv_.notify_all();
          });
        } else if constexpr (std::is_same_v<E, effect::ConnectFailed>) {
          if (e.retry_in) {  // a final failure reaches the caller through the token instead
            applog::Warn("mqtt connect failed",
                         {{"err", e.error}, {"retry_in", FormatMillis(*e.retry_in)}});
          }
        } else if constexpr (std::is_same_v<E, effect::PublishDowngraded>) {
          applog::Warn("mqtt broker downgraded qos 2 to 1", {{"topic", e.topic}});
        } else if constexpr (std::is_same_v<E, effect::SubscriptionDowngraded>) {
          applog::Warn("mqtt broker granted lower qos",
                       {{"filter", e.filter},
                        {"requested", static_cast<int>(e.requested)},
                        {"granted", static_cast<int>(e.granted)}});
        } else if constexpr (std::is_same_v<E, effect::AcknowledgementsConfirmed>) {
          postEvent([this, ids = std::move(e.packet_ids), all = e.all] {
            opts_.on_acknowledgements_confirmed(ids, all);
          });
        } else if constexpr (std::is_same_v<E, effect::ConnectionLost>) {
          postEvent([this, error = e.error] {
            if (opts_.on_connection_lost) {
              opts_.on_connection_lost(error);
            } else {
              applog::Warn("mqtt connection lost", {{"err", error}});
            }
          });
        }
      },
      effect);
}

void Session::Impl::dial() {
  closeConnection(false);
  auto conn = std::make_shared<Connection>(io_, nullptr);
  conn->stream = transport::NewStream(io_, streamOptions(conn));
  conn_ = conn;
  conn->stream->Open([this, conn](Result<void> opened) {
    if (conn != conn_) return;
    if (!opened.ok()) {  // the stream has recorded the nodes that failed
      protocol_.OnTransportError(Clock::now(), opened.error());
    } else {
      conn->dialed = true;
      protocol_.OnDialed(Clock::now());
    }
    pump();
  });
}

// The stream's reports on the nodes it tries, for the connection `conn`. Weak: the stream
// keeps these, and the connection keeps the stream.
transport::StreamOptions Session::Impl::streamOptions(const std::shared_ptr<Connection>& conn) {
  transport::StreamOptions options{
      .broker = opts_.broker, .ca_file = opts_.ca_file, .connect_limit = opts_.connect_timeout};
  const std::weak_ptr<Connection> weak = conn;
  options.events.on_dialling = [this, weak](const std::string&) {
    if (weak.lock() != conn_) return;
    protocol_.OnDialling(Clock::now());
    pump();
  };
  options.events.on_reached = [this, weak](const std::string& node) {
    const auto reached = weak.lock();
    if (reached != conn_) return;
    reached->node = node;
    protocol_.OnReached(Clock::now());
    pump();
  };
  options.events.on_failed = [](const std::string& node, const Error& error) {
    applog::Warn("mqtt broker node failed", {{"node", node}, {"err", error}});
  };
  return options;
}

void Session::Impl::closeConnection(bool flush,
                                    std::vector<std::shared_ptr<detail::TokenState>> on_closed) {
  auto conn = std::move(conn_);
  conn_.reset();
  if (!conn) {
    for (auto& state : on_closed) state->Complete(Ok());
    return;
  }
  conn->closing = true;
  conn->on_closed = std::move(on_closed);
  if (!flush || !conn->dialed) return Finish(conn);
  // Let the DISCONNECT go out and the broker close its end, within a bound.
  conn->linger.expires_after(kCloseLinger);
  conn->linger.async_wait([conn](const asio::error_code& ec) {
    if (!ec) Finish(conn);
  });
  if (conn->write_busy) return;  // the write's completion goes on from there
  if (!conn->pending.empty()) return startWrite(conn);
  BeginDrain(conn);
}

void Session::Impl::startRead() {
  auto conn = conn_;
  conn->reading = true;
  conn->stream->ReadSome(
      conn->read_buffer.data(), conn->read_buffer.size(), [this, conn](Result<std::size_t> read) {
        conn->reading = false;
        if (conn != conn_) {  // closing: a later read would not see the end again
          if (!read.ok()) conn->read_closed = true;
          if (conn->draining) DrainRead(conn);
          return;
        }
        if (!read.ok()) {
          conn->stream->NodeDropped();  // tried after the others next time
          protocol_.OnTransportError(Clock::now(), read.error());
        } else {
          protocol_.OnBytes(Clock::now(), std::string_view(conn->read_buffer.data(), *read));
        }
        pump();
      });
}

void Session::Impl::startWrite(const std::shared_ptr<Connection>& conn) {
  if (conn->write_busy || conn->pending.empty() || !conn->dialed || conn->finished) return;
  conn->writing.swap(conn->pending);
  conn->write_busy = true;
  if (conn == conn_) protocol_.OnWriteStarted(Clock::now());
  conn->stream->Write(conn->writing.data(), conn->writing.size(),
                      [this, conn](Result<void> written) {
                        conn->write_busy = false;
                        conn->writing.clear();
                        if (conn->closing) {
                          if (!written.ok()) return Finish(conn);
                          if (!conn->pending.empty()) return startWrite(conn);
                          return BeginDrain(conn);
                        }
                        if (conn != conn_) return;
                        if (!written.ok()) {
                          conn->stream->NodeDropped();  // tried after the others next time
                          protocol_.OnTransportError(Clock::now(), written.error());
                        } else if (conn->pending.empty()) {
                          protocol_.OnWriteFinished(Clock::now());
                        } else {
                          startWrite(conn);
                        }
                        pump();
                      });
}

void Session::Impl::armTimer() {
  const auto next = protocol_.NextDeadline();
  // A timer already set to go off no later than needed stays: going off early costs one
  // OnTimer that finds nothing due, while moving it costs a system call on every packet
  // (the keep-alive deadline moves with all traffic).
  if (!next || (armed_ && *armed_ <= *next)) return;
  armed_ = next;
  timer_.expires_at(*next);
  timer_.async_wait([this](const asio::error_code& ec) {
    if (ec) return;  // moved to an earlier time, or cancelled
    armed_.reset();
    protocol_.OnTimer(Clock::now());
    pump();
  });
}

void Session::Impl::discardQueued() {
  std::deque<Delivery> dropped;
  {
    MutexLock lock(delivery_mu_);
    dropped.swap(queue_);
    ++discards_;
  }
  for (const auto& delivery : dropped) protocol_.OnHandled(Clock::now(), delivery.receipt, false);
}

void Session::Impl::drainHandled() {
  std::vector<std::pair<Receipt, bool>> handled;
  {
    MutexLock lock(handled_mu_);
    handled.swap(handled_);
  }
  const auto now = Clock::now();
  for (const auto& [receipt, acknowledge] : handled) protocol_.OnHandled(now, receipt, acknowledge);
  pump();
}

void Session::Impl::shutdown() {
  protocol_.Disconnect(Clock::now(), {}, 0);
  pump();
  timer_.cancel();
}

// ---- delivery thread ------------------------------------------------------------------

void Session::Impl::deliveryLoop() {
  std::deque<Delivery> batch;
  while (true) {
    std::uint64_t generation = 0;
    {
      MutexLock lock(delivery_mu_);
      while (!stopping_ && (queue_.empty() || queue_.front().connection > connect_done_)) {
        delivery_cv_.wait(lock);
      }
      if (stopping_) return;
      // Everything ready at once: one lock for a burst instead of one per message.
      while (!queue_.empty() && queue_.front().connection <= connect_done_) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      generation = discards_;
    }
    while (!batch.empty()) {
      const Delivery delivery = std::move(batch.front());
      batch.pop_front();
      if (stopping_) return;
      // Taken out of the queue but not started: Disconnect discards it like the queue.
      const bool discarded = discards_ != generation;
      reportHandled(delivery.receipt, !discarded && handle(delivery));
    }
  }
}

bool Session::Impl::handle(const Delivery& delivery) {
  const auto& message = delivery.message;
  auto handler = findHandler(message.topic);
  if (delivery.oversize) {
    // Acknowledged (when some handler would take it) so that the broker does not send it
    // again after every reconnect; it is never held in memory.
    applog::Error("mqtt message too large",
                  {{"topic", message.topic},
                   {"size", static_cast<std::int64_t>(*delivery.oversize)},
                   {"max", static_cast<std::int64_t>(opts_.max_message_size)}});
    return handler != nullptr;
  }
  if (!handler) {
    applog::Info("mqtt message without handler",
                 {{"topic", message.topic}, {"qos", static_cast<int>(message.qos)}});
    return false;
  }
  try {
    (*handler)(message);
  } catch (const std::exception& e) {
    // Acknowledged all the same: a handler that throws would throw again on every
    // redelivery.
    applog::Error("mqtt handler failed", {{"topic", message.topic}, {"err", e.what()}});
  }
  return true;
}

std::shared_ptr<const MessageHandler> Session::Impl::findHandler(const std::string& topic) {
  MutexLock lock(handlers_mu_);
  for (const auto& [filter, handler] : handlers_) {
    if (TopicMatches(filter, topic)) return handler;
  }
  return nullptr;
}

void Session::Impl::reportHandled(const Receipt& receipt, bool acknowledge) {
  bool first = false;
  {
    MutexLock lock(handled_mu_);
    first = handled_.empty();
    handled_.emplace_back(receipt, acknowledge);
  }
  // One drain takes every result reported meanwhile, so a burst costs one wake-up.
  if (first) asio::post(io_, [this] { drainHandled(); });
}

// ---- event thread ---------------------------------------------------------------------

void Session::Impl::postEvent(std::function<void()> event) {
  {
    MutexLock lock(events_mu_);
    events_.push_back(std::move(event));
  }
  events_cv_.notify_one();
}

void Session::Impl::eventLoop() {
  while (true) {
    std::function<void()> event;
    {
      MutexLock lock(events_mu_);
      while (!events_stopping_ && events_.empty()) events_cv_.wait(lock);
      if (events_.empty()) return;  // stopping, nothing left
      event = std::move(events_.front());
      events_.pop_front();
    }
    try {
      event();
    } catch (const std::exception& e) {
      applog::Error("mqtt connection handler failed", {{"err", e.what()}});
    }
  }
}

// ---- Session --------------------------------------------------------------------------

Session::Session(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}
Session::~Session() = default;

Token Session::Connect() { return impl_->Connect(); }
Token Session::Subscribe(std::string filter, std::uint8_t qos, MessageHandler handler) {
  return impl_->Subscribe(std::move(filter), qos, std::move(handler));
}
Token Session::Unsubscribe(std::string filter) { return impl_->Unsubscribe(std::move(filter)); }
Token Session::Publish(std::string topic, std::string payload, std::uint8_t qos, bool retain) {
  return impl_->Publish(std::move(topic), std::move(payload), qos, retain);
}
Token Session::Disconnect(std::chrono::milliseconds grace) { return impl_->Disconnect(grace); }
bool Session::IsConnectionUp() const { return impl_->IsConnectionUp(); }
bool Session::IsConnectedOrReconnecting() const { return impl_->IsConnectedOrReconnecting(); }

}  // namespace valdry::net::mqtt
