#include "shell/channel_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/mutex.h"

namespace valdry::shell::channel {
namespace {

using namespace std::chrono_literals;

// One direction of an in-memory stream: at most `capacity` bytes wait in it, and a writer
// waits for room as a socket's writer does for a peer that does not read.
struct Direction {
  explicit Direction(std::size_t room) : capacity(room) {}
  Mutex mu;
  std::condition_variable_any changed;
  std::string bytes VALDRY_GUARDED_BY(mu);
  bool closed VALDRY_GUARDED_BY(mu) = false;
  const std::size_t capacity;
};

// One end of an in-memory duplex stream.
class FakeEnd : public Connection {
 public:
  FakeEnd(std::shared_ptr<Direction> in, std::shared_ptr<Direction> out)
      : in_(std::move(in)), out_(std::move(out)) {}
  ~FakeEnd() override {
    for (Direction* d : {in_.get(), out_.get()}) {
      MutexLock lock(d->mu);
      d->closed = true;
      d->changed.notify_all();
    }
  }

  Result<std::size_t> Read(char* into, std::size_t size, std::chrono::milliseconds wait) override {
    MutexLock lock(in_->mu);
    const bool ready = in_->changed.wait_for(lock, wait, [&]() VALDRY_REQUIRES(in_->mu) {
      return aborted_ || !in_->bytes.empty() || in_->closed;
    });
    if (aborted_) return Error("aborted");
    if (!ready) return Error("timed out");
    if (in_->bytes.empty()) return std::size_t{0};
    const std::size_t n = std::min(size, in_->bytes.size());
    in_->bytes.copy(into, n);
    in_->bytes.erase(0, n);
    in_->changed.notify_all();
    return n;
  }

  Result<void> Write(std::string_view bytes) override {
    MutexLock lock(out_->mu);
    while (!bytes.empty()) {
      out_->changed.wait(lock, [&]() VALDRY_REQUIRES(out_->mu) {
        return aborted_ || out_->closed || out_->bytes.size() < out_->capacity;
      });
      if (aborted_ || out_->closed) return Error("closed");
      const std::size_t n = std::min(bytes.size(), out_->capacity - out_->bytes.size());
      out_->bytes.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
      out_->changed.notify_all();
    }
    return Ok();
  }

  bool PeerGone() override {
    MutexLock lock(in_->mu);
    return in_->closed;
  }

  void Abort() override {
    aborted_ = true;
    for (Direction* d : {in_.get(), out_.get()}) {
      MutexLock lock(d->mu);
      d->changed.notify_all();
    }
  }

  // The client's side: the next whole line, or nothing at the end of the stream.
  std::optional<std::string> ReadLine() {
    MutexLock lock(in_->mu);
    for (;;) {
      const std::size_t end = in_->bytes.find('\n');
      if (end != std::string::npos) {
        std::string line = in_->bytes.substr(0, end);
        in_->bytes.erase(0, end + 1);
        in_->changed.notify_all();
        return line;
      }
      if (in_->closed) return std::nullopt;
      in_->changed.wait(lock);
    }
  }

 private:
  std::shared_ptr<Direction> in_, out_;
  std::atomic<bool> aborted_{false};
};

// A connection: the server's end to hand over, the client's end to keep.
struct Pair {
  std::unique_ptr<FakeEnd> server;
  std::unique_ptr<FakeEnd> client;
};
Pair Connect(std::size_t to_client_room = 1 << 20) {
  auto to_server = std::make_shared<Direction>(1 << 20);
  auto to_client = std::make_shared<Direction>(to_client_room);
  return {std::make_unique<FakeEnd>(to_server, to_client),
          std::make_unique<FakeEnd>(to_client, to_server)};
}

struct Fixture {
  std::atomic<int> launches{0};
  std::atomic<int> state_calls{0};
  Server server{ExposedService{.get_state =
                                   [this] {
                                     ++state_calls;
                                     return OrderedJson{{"status", "connected"}};
                                   },
                               .get_logs = [] { return OrderedJson::array(); }},
                [this] { ++launches; }, 200ms};

  // Sends `request` on a new connection and gives the answer lines until the server closes.
  std::vector<std::string> Ask(std::string_view request) {
    Pair pair = Connect();
    server.Serve(std::move(pair.server));
    (void)pair.client->Write(request);
    std::vector<std::string> lines;
    while (auto line = pair.client->ReadLine()) lines.push_back(*line);
    return lines;
  }
};

using Lines = std::vector<std::string>;

TEST(ChannelServer, AnswersThePageMethodsAndRefusesWhatIsNotARequest) {
  Fixture f;
  std::atomic<int> opened{0};
  const auto ask_open_logs = [&] { return f.Ask("{\"call\":\"OpenLogs\"}\n"); };
  const std::string bad_request =
      R"({"error":"request must be one of {\"call\":<method>}, {\"follow\":<event>}, {\"launch\":true}"})";
  struct Case {
    std::string request;
    Lines want;
  };
  const Case cases[] = {
      {"{\"call\":\"GetState\"}\n", {R"({"result":{"status":"connected"}})"}},
      {"{\"call\":\"GetLogs\"}\r\n", {R"({"result":[]})"}},
      {"{\"call\":\"Quit\"}\n", {R"({"error":"unknown method Quit"})"}},
      {"{\"follow\":\"nothing\"}\n", {R"({"error":"unknown event nothing"})"}},
      {"{\"launch\":true}\n", {R"({"result":null})"}},
      {"garbage\n", {R"({"error":"request is not JSON"})"}},
      {"{\"call\":7}\n", {bad_request}},
      {std::string(2000, 'x'), {R"({"error":"request longer than 1024 bytes"})"}},
      {std::string(1100, ' ') + "\n", {R"({"error":"request longer than 1024 bytes"})"}},
      {"{\"call\":\"GetState\"}", {R"({"error":"no request in time"})"}},  // no line break
      {"", {R"({"error":"no request in time"})"}},                         // silent
  };
  for (const Case& c : cases) EXPECT_EQ(f.Ask(c.request), c.want) << c.request.substr(0, 40);
  EXPECT_EQ(f.launches, 1);

  // OpenLogs reaches the opener once one is set.
  EXPECT_EQ(ask_open_logs(), Lines{R"({"result":null})"});
  f.server.SetOpenLogs([&] { ++opened; });
  EXPECT_EQ(ask_open_logs(), Lines{R"({"result":null})"});
  EXPECT_EQ(opened, 1);
}

// 1000 calls one after the other: each answered, and the finished ones leave nothing behind.
TEST(ChannelServer, ManyCallsInARowLeaveNothingBehind) {
  Fixture f;
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(f.Ask("{\"call\":\"GetState\"}\n"), Lines{R"({"result":{"status":"connected"}})"});
  }
  EXPECT_EQ(f.state_calls, 1000);
  EXPECT_LE(f.server.OpenConnections(), 1u);
}

// Silent clients take every place: the next one is refused at once, and once they have timed
// out an honest request is answered again.
TEST(ChannelServer, SilentClientsAreBoundedAndTimedOut) {
  Fixture f;
  std::vector<Pair> silent;
  for (std::size_t i = 0; i < kMaxConnections; ++i) {
    silent.push_back(Connect());
    f.server.Serve(std::move(silent.back().server));
  }
  EXPECT_EQ(f.Ask("{\"call\":\"GetState\"}\n"),
            Lines{R"({"error":"busy: too many requests at once"})"});
  for (Pair& pair : silent) {
    EXPECT_EQ(pair.client->ReadLine(), R"({"error":"no request in time"})");
  }
  silent.clear();
  EXPECT_EQ(f.Ask("{\"call\":\"GetState\"}\n"), Lines{R"({"result":{"status":"connected"}})"});
}

TEST(ChannelServer, FollowersGetTheirEventsInOrder) {
  Fixture f;
  std::vector<Pair> followers;
  for (int i = 0; i < 20; ++i) {
    followers.push_back(Connect());
    f.server.Serve(std::move(followers.back().server));
    (void)followers.back().client->Write("{\"follow\":\"log\"}\n");
    ASSERT_EQ(followers.back().client->ReadLine(), R"({"following":"log"})");
  }
  f.server.Publish("state", OrderedJson{{"status", "x"}});  // not followed: nobody gets it
  for (int seq = 1; seq <= 3; ++seq) f.server.Publish("log", OrderedJson{{"seq", seq}});
  for (Pair& follower : followers) {
    for (int seq = 1; seq <= 3; ++seq) {
      EXPECT_EQ(follower.client->ReadLine(),
                R"({"event":"log","payload":{"seq":)" + std::to_string(seq) + "}}");
    }
  }
  // A follower that leaves is noticed without any further event.
  followers.clear();
  for (int i = 0; i < 100 && f.server.OpenConnections() > 0; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(f.server.OpenConnections(), 0u);
}

// A follower that does not read holds up nobody: Publish returns at once, the records that
// find its queue full are dropped for it, and it is told how many when it reads again.
TEST(ChannelServer, SlowFollowerIsToldHowManyWereDropped) {
  Fixture f;
  Pair slow = Connect(/*to_client_room=*/64);
  f.server.Serve(std::move(slow.server));
  (void)slow.client->Write("{\"follow\":\"log\"}\n");
  ASSERT_EQ(slow.client->ReadLine(), R"({"following":"log"})");
  constexpr int kRecords = 2000;
  for (int seq = 1; seq <= kRecords; ++seq) f.server.Publish("log", OrderedJson{{"seq", seq}});
  int last_seq = 0;
  std::uint64_t dropped = 0;
  int received = 0;
  while (received + static_cast<int>(dropped) < kRecords) {
    auto line = slow.client->ReadLine();
    ASSERT_TRUE(line);
    auto answer = ParseAnswer(*line);
    ASSERT_TRUE(answer.ok()) << *line;
    if (answer->kind == Answer::Kind::kDropped) {
      dropped += answer->dropped;
      continue;
    }
    ASSERT_EQ(answer->kind, Answer::Kind::kEvent);
    const int seq = answer->value["seq"].get<int>();
    EXPECT_GT(seq, last_seq);
    last_seq = seq;
    ++received;
  }
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(received + static_cast<int>(dropped), kRecords);
}

}  // namespace
}  // namespace valdry::shell::channel
