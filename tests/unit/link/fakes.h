// Fakes for the device-link unit tests: an in-memory MQTT "network" whose broker links record
// what the client asks of them, and a log sink that keeps every record.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "applog/log.h"
#include "link/broker_link.h"

namespace valdry::link::testing {

using namespace std::chrono_literals;

struct Publication {
  std::string topic;
  std::string payload;
  int qos = 0;
  bool retained = false;
};

// An outcome the fake gives an operation: a result, or nothing to block until the caller's
// context ends.
using Outcome = std::optional<Result<void>>;

class FakeNet {
 public:
  // The long-lived link's connection: up, being re-established by the link itself, or given
  // up (the link stopped trying).
  enum class LinkState { kUp, kReconnecting, kStopped };

  struct Record {
    net::mqtt::Options options;
    int connects = 0;
    std::vector<std::chrono::milliseconds> disconnects;
  };

  // Knobs; each is asked with the link's options. Short-lived links are those without
  // connect retry.
  std::function<Outcome(const net::mqtt::Options&)> connect = [](const net::mqtt::Options&) {
    return Outcome(Ok());
  };
  std::function<Outcome(const Publication&)> publish = [](const Publication&) {
    return Outcome(Ok());
  };
  std::function<Result<void>(const std::string& topic)> subscribe = [](const std::string&) {
    return Result<void>(Ok());
  };
  // Runs inside every Disconnect, after it was recorded: blocks there as long as the broker
  // takes to close.
  std::function<void(const net::mqtt::Options&)> disconnect = [](const net::mqtt::Options&) {};

  BrokerLinkFactory Factory();

  // What the long-lived link's IsConnectionUp and IsConnectedOrReconnecting answer; a
  // successful Connect makes it kUp.
  void SetLinkState(LinkState state);
  // How often the client asked the long-lived link whether it is still trying: the watchdog
  // asks once a tick.
  int WatchdogTicks();
  // Breaks the live long-lived link's connection (kReconnecting, runs its on_connection_lost)
  // / reconnects it (kUp, runs its on_connect).
  void LoseConnection(const Error& cause);
  void Reconnect();
  // Hands a QoS 2 message without DUP or identifier to the handler of `topic`, on the calling
  // thread; false without handler.
  bool Deliver(const std::string& topic, const std::string& payload);
  // As the session hands it over: QoS, DUP flag and packet identifier as given.
  bool Deliver(const net::mqtt::Message& message);

  // Tells the live long-lived link that the broker has these acknowledgements (or, with
  // `all`, that it started a new session), on the calling thread.
  void Confirm(const std::vector<std::uint16_t>& packet_ids, bool all = false);

  std::vector<Record> Sessions();
  std::vector<Publication> Publications();
  std::vector<std::string> Subscriptions();
  // Waits until `ready(*this)` holds (checked after every change).
  bool WaitFor(const std::function<bool(FakeNet&)>& ready, std::chrono::milliseconds timeout = 5s);

 private:
  class FakeLink;
  friend class FakeLink;
  void Changed();

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<Record> records_;
  std::vector<Publication> publications_;
  std::vector<std::string> subscriptions_;
  std::map<std::string, net::mqtt::MessageHandler> handlers_;
  FakeLink* live_ = nullptr;  // the newest long-lived link
  LinkState state_ = LinkState::kUp;
  int trying_queries_ = 0;
  std::uint64_t generation_ = 0;  // counts changes, for WaitFor
};

struct LoggedRecord {
  applog::Level level;
  std::string message;
  std::map<std::string, std::string> attrs;
};

// Keeps every record; install with applog::SetDefault.
class LogCapture : public applog::Sink {
 public:
  LogCapture();
  bool Enabled(applog::Level) const override { return true; }
  Result<void> Handle(const applog::Record& record) const override;
  std::shared_ptr<const applog::Sink> WithAttrs(std::vector<applog::Attr>) const override;
  std::shared_ptr<const applog::Sink> WithGroup(std::string) const override;

  std::vector<LoggedRecord> Records() const;
  std::vector<LoggedRecord> Find(const std::string& message) const;
  // Waits until `count` records with `message` were logged; returns them.
  std::vector<LoggedRecord> WaitFor(const std::string& message, std::size_t count = 1,
                                    std::chrono::milliseconds timeout = 5s) const;

 private:
  struct State {
    std::mutex mu;
    std::condition_variable_any cv;
    std::vector<LoggedRecord> records;
  };
  explicit LogCapture(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace valdry::link::testing
