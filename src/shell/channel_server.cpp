/*
 * Gives each accepted connection a thread that reads one request line, answers it and closes the
 * connection. A call or a launch ends after one answer line, while a follow stays and writes out
 * what Publish() puts in its queue. mu_ guards the session and follower lists and the queues; it
 * is released for page calls and for writes to followers, which may take long. Destruction aborts
 * the connections, wakes the followers and then joins the threads.
 */
#include "shell/channel_server.h"

#include <utility>
#include <vector>

#include "shell/page_contract.h"

namespace valdry::shell::channel {
namespace {

bool KnownEvent(std::string_view event) {
  for (std::string_view known : kPageEvents) {
    if (known == event) return true;
  }
  return false;
}

// How often an idle follower looks whether its peer has gone.
constexpr std::chrono::milliseconds kPeerCheck{500};

}  // namespace

Server::Server(ExposedService service, std::function<void()> on_launch,
               std::chrono::milliseconds request_timeout)
    : service_(std::move(service)),
      on_launch_(std::move(on_launch)),
      request_timeout_(request_timeout) {}

Server::~Server() {
  std::list<std::unique_ptr<Session>> sessions;
  {
    MutexLock lock(mu_);
    closing_ = true;
    for (const auto& session : sessions_) {
      // Null once the session's thread has taken the connection out to close it; that move needs
      // mu_ too, so the object cannot vanish during Abort().
      if (session->connection) session->connection->Abort();
    }
    for (Follower* follower : followers_) follower->wake.notify_all();
    sessions.swap(sessions_);
  }
  // Joined without mu_, which the threads still need to leave followers_ and give up their
  // connections.
  for (const auto& session : sessions) {
    if (session->thread.joinable()) session->thread.join();
  }
}

void Server::SetOpenLogs(std::function<void()> open_logs) {
  MutexLock lock(mu_);
  open_logs_ = std::move(open_logs);
}

void Server::Publish(std::string_view event, const OrderedJson& payload) {
  if (follower_count_.load() == 0) return;
  const std::string line = EventLine(event, payload);
  MutexLock lock(mu_);
  for (Follower* follower : followers_) {
    if (follower->event != event) continue;
    follower->queue.Push(line);
    follower->wake.notify_one();
  }
}

void Server::Serve(std::unique_ptr<Connection> connection) {
  MutexLock lock(mu_);
  // Finished sessions stay listed until joined; cleared first, or 32 answered requests would use
  // up the limit.
  reapFinished();
  if (closing_ || sessions_.size() >= kMaxConnections) {
    // Refused at once: the line is short enough for any stream's buffer.
    (void)connection->Write(ErrorLine("busy: too many requests at once"));
    return;
  }
  auto session = std::make_unique<Session>();
  session->connection = std::move(connection);
  // The list holds a pointer to the Session, so this reference stays valid for the thread until
  // the session is joined and freed.
  Session& started = *session;
  sessions_.push_back(std::move(session));
  started.thread = std::thread([this, &started] {
    answer(started);
    std::unique_ptr<Connection> finished;
    {
      MutexLock closing(mu_);
      finished = std::move(started.connection);
    }
    finished.reset();     // closes it: the peer reads the end of the answer
    started.done = true;  // the last touch: from here the reaper may join and free it
  });
}

std::size_t Server::OpenConnections() const {
  MutexLock lock(mu_);
  std::size_t open = 0;
  for (const auto& session : sessions_) open += session->done ? 0 : 1;
  return open;
}

// Joining under mu_ cannot deadlock: a thread sets done after its last use of the mutex.
void Server::reapFinished() {
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if ((*it)->done) {
      (*it)->thread.join();
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
}

void Server::answer(Session& session) {
  Connection& connection = *session.connection;
  LineReader reader(kMaxRequestBytes);
  // One deadline for the whole line, not for each read: with 5000 ms, bytes arriving at 3000 ms
  // leave the next read 2000 ms.
  const auto deadline = std::chrono::steady_clock::now() + request_timeout_;
  char buffer[512];
  LineReader::State state = LineReader::State::kNeedMore;
  while (state == LineReader::State::kNeedMore) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      (void)connection.Write(ErrorLine("no request in time"));
      return;
    }
    auto got = connection.Read(buffer, sizeof buffer, left);
    if (!got.ok()) {
      (void)connection.Write(ErrorLine("no request in time"));
      return;
    }
    if (*got == 0) return;  // the peer went without asking anything
    state = reader.Feed(std::string_view(buffer, *got));
  }
  if (state == LineReader::State::kTooLong) {
    (void)connection.Write(
        ErrorLine("request longer than " + std::to_string(kMaxRequestBytes) + " bytes"));
    return;
  }
  // One request per connection: bytes after the first line are ignored.
  auto request = ParseRequest(reader.Line());
  if (!request.ok()) {
    (void)connection.Write(ErrorLine(request.error().Text()));
    return;
  }
  switch (request->kind) {
    case Request::Kind::kLaunch:
      // Runs before the answer, so the later launch hears back only once the callback has
      // returned.
      if (on_launch_) on_launch_();
      (void)connection.Write(ResultLine(nullptr));
      return;
    case Request::Kind::kCall: {
      auto result = call(request->name);
      (void)connection.Write(result.ok() ? ResultLine(*result) : ErrorLine(result.error().Text()));
      return;
    }
    case Request::Kind::kFollow:
      if (!KnownEvent(request->name)) {
        (void)connection.Write(ErrorLine("unknown event " + request->name));
        return;
      }
      follow(connection, request->name);
      return;
  }
}

Result<OrderedJson> Server::call(const std::string& method) {
  PageTargets targets{.service = service_, .open_logs = nullptr};
  {
    MutexLock lock(mu_);
    // Copied so that the page method runs without mu_ and a slow one does not hold up Publish() or
    // Serve().
    targets.open_logs = open_logs_;
  }
  return CallPageMethod(targets, method);
}

void Server::follow(Connection& connection, const std::string& event) {
  Follower follower;
  follower.event = event;
  {
    MutexLock lock(mu_);
    if (closing_) return;
    // Listed and counted before the "following" line is written, so events published after the
    // peer reads it are not missed.
    followers_.push_back(&follower);
  }
  ++follower_count_;
  if (connection.Write(FollowingLine(event)).ok()) {
    for (;;) {
      std::optional<std::string> line;
      {
        MutexLock lock(mu_);
        // After 500 ms without an event the line stays empty and the peer is checked, since an
        // idle follower makes no write that could fail.
        follower.wake.wait_for(lock, kPeerCheck, [&]() VALDRY_REQUIRES(mu_) {
          return closing_ || !follower.queue.Empty();
        });
        if (closing_) break;
        line = follower.queue.Pop();
      }
      if (line) {
        // Written without the lock: a follower that does not read holds up only this thread,
        // while Publish goes on filling (and then dropping from) its queue.
        if (!connection.Write(*line).ok()) break;
      } else if (connection.PeerGone()) {
        break;
      }
    }
  }
  --follower_count_;
  MutexLock lock(mu_);
  // The follower lives on this stack and Publish() uses its pointer under mu_, so it must leave
  // the list before this returns.
  followers_.remove(&follower);
}

}  // namespace valdry::shell::channel
