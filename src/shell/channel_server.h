// The running copy's end of the local request channel (channel_protocol.h has the wire form):
// answers the page methods (page_contract.h) and streams the page events to followers, for
// the terminal commands and later launches of the same user. The platform binding (the
// single-instance guard: single_instance.h on Linux, win32/process_signals.h on Windows)
// accepts connections from the same user only and hands each to Serve().
//
// Bounds: at most kMaxConnections at once (one more is refused with an error line); a request
// must arrive within the request timeout and fit in kMaxRequestBytes; each follower has its
// own queue of kFollowQueue events, and events that find it full are dropped for it alone and
// counted, so a follower that reads slowly never holds up the thread that emits.
//
// Threads: Serve() from the binding's accept thread; Publish() from any thread (the shell's
// Emit); SetOpenLogs() from any; each connection is answered on a thread of its own, which
// calls the exposed service and `on_launch`. The destructor (tests) ends and joins them all.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "common/error.h"
#include "common/json.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "shell/channel_protocol.h"
#include "shell/shell.h"

namespace valdry::shell::channel {

inline constexpr std::size_t kMaxConnections = 32;
inline constexpr std::size_t kFollowQueue = 256;
inline constexpr std::chrono::milliseconds kRequestTimeout{5000};

// One connection of the channel, either end; the platform's stream under it.
class Connection {
 public:
  virtual ~Connection() = default;
  // Reads what has arrived, waiting up to `wait` for something: the count of bytes read, 0 at
  // the end of the stream. A wait that ends without bytes is the error "timed out".
  virtual Result<std::size_t> Read(char* into, std::size_t size,
                                   std::chrono::milliseconds wait) = 0;
  // Writes all of `bytes`, waiting as long as the peer does not read (until Abort).
  virtual Result<void> Write(std::string_view bytes) = 0;
  // True once the peer has closed its end; does not wait.
  virtual bool PeerGone() = 0;
  // From another thread: a Read or Write under way, and every later one, fails.
  virtual void Abort() = 0;
};

class Server {
 public:
  // `on_launch` runs (on a connection's thread) for each later plain launch.
  Server(ExposedService service, std::function<void()> on_launch,
         std::chrono::milliseconds request_timeout = kRequestTimeout);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // What OpenLogs calls; nothing until set (a shell without windows never sets it).
  void SetOpenLogs(std::function<void()> open_logs) VALDRY_EXCLUDES(mu_);

  // Hands the event to every follower of it. Cheap when nobody follows.
  void Publish(std::string_view event, const OrderedJson& payload) VALDRY_EXCLUDES(mu_);

  // Answers `connection` on a thread of its own, or refuses it when kMaxConnections are open.
  void Serve(std::unique_ptr<Connection> connection) VALDRY_EXCLUDES(mu_);

  // Connections being answered now, followers included.
  std::size_t OpenConnections() const VALDRY_EXCLUDES(mu_);

 private:
  struct Follower {
    std::string event;
    FollowQueue queue{kFollowQueue};
    std::condition_variable_any wake;
  };
  struct Session {
    std::unique_ptr<Connection> connection;  // until answered; then closed by its thread
    std::thread thread;
    std::atomic<bool> done{false};
  };

  void answer(Session& session) VALDRY_EXCLUDES(mu_);
  void follow(Connection& connection, const std::string& event) VALDRY_EXCLUDES(mu_);
  Result<OrderedJson> call(const std::string& method) VALDRY_EXCLUDES(mu_);
  void reapFinished() VALDRY_REQUIRES(mu_);

  const ExposedService service_;
  const std::function<void()> on_launch_;
  const std::chrono::milliseconds request_timeout_;

  mutable Mutex mu_;
  std::function<void()> open_logs_ VALDRY_GUARDED_BY(mu_);
  std::list<std::unique_ptr<Session>> sessions_ VALDRY_GUARDED_BY(mu_);
  std::list<Follower*> followers_ VALDRY_GUARDED_BY(mu_);
  bool closing_ VALDRY_GUARDED_BY(mu_) = false;
  std::atomic<std::size_t> follower_count_{0};
};

}  // namespace valdry::shell::channel
