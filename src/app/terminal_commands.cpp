/*
 * Runs the terminal commands: help, version and usage errors are answered locally, while status
 * and logs ask the running agent over a channel. Call opens a Link for one request and one answer;
 * a follower keeps its own Link open for events. Results go to standard output and failures to
 * standard error, so piped output holds results alone. Helpers that can fail print the reason
 * themselves and set `status`, which the caller just returns.
 */
#include "app/terminal_commands.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>

#include "app/status_text.h"
#include "common/version.h"
#include "shell/channel_client.h"
#include "shell/channel_protocol.h"

namespace valdry::app {
namespace {

namespace channel = shell::channel;

// How long a call waits for its answer; the running agent answers from memory.
constexpr std::chrono::milliseconds kAnswerWait{10000};
// A follower waits for events without end; this is only the step of that wait.
constexpr std::chrono::milliseconds kFollowStep{60000};

// Written by length and not as a format, so a "%" in a log message is printed as it is.
void Out(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

void Err(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stderr); }

// One connection and the lines that arrive on it.
class Link {
 public:
  explicit Link(std::unique_ptr<channel::Connection> connection)
      : connection_(std::move(connection)) {}

  Result<void> Send(const channel::Request& request) {
    return connection_->Write(channel::EncodeRequest(request));
  }

  // The next answer line; `wait` bounds the wait (nothing: without end). The error "end" when
  // the agent closed the connection.
  Result<channel::Answer> Next(std::optional<std::chrono::milliseconds> wait) {
    // One read can bring several lines, so a line already held by the reader is taken first;
    // otherwise this would wait for bytes while an answer is at hand.
    channel::LineReader::State state = reader_.Next();
    // Fixed once for the whole answer, so pieces that trickle in do not extend the wait: with
    // 10000 ms, a piece after 4000 ms leaves about 6000 for the next read.
    const auto deadline = std::chrono::steady_clock::now() + wait.value_or(kFollowStep);
    char buffer[16384];
    while (state == channel::LineReader::State::kNeedMore) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // Without a bound the deadline is ignored and each read gets a full step again.
      if (!wait) left = kFollowStep;
      if (left.count() <= 0) return Error("the agent did not answer in time");
      auto got = connection_->Read(buffer, sizeof buffer, left);
      if (!got.ok()) {
        // A timeout is recognised by its text, so this comparison must keep to the wording that
        // Connection::Read uses.
        if (!wait && got.error().Text() == "timed out") continue;
        return got.error().Text() == "timed out" ? Error("the agent did not answer in time")
                                                 : got.error();
      }
      // Zero bytes means the other side has closed. The code "end" lets Logs tell a stopped agent
      // from other errors.
      if (*got == 0) return Error("the agent closed the connection", "end");
      state = reader_.Feed(std::string_view(buffer, *got));
    }
    if (state == channel::LineReader::State::kTooLong) return Error("answer too long");
    return channel::ParseAnswer(reader_.Line());
  }

 private:
  std::unique_ptr<channel::Connection> connection_;
  channel::LineReader reader_{channel::kMaxAnswerBytes};
};

// Connects to the agent; on failure says why and gives the exit status.
std::optional<Link> Connect(const std::string& instance_id, int& status) {
  auto connected = channel::ConnectToRunningCopy(instance_id);
  if (connected.ok()) return Link(std::move(*connected));
  if (connected.error().Is(channel::kErrNotRunning)) {
    Err("valdry is not running for this user\n");
  } else {
    Err("valdry: cannot reach the running agent: " + connected.error().Text() + "\n");
  }
  // Both failures give status 1, even when an agent runs but cannot be reached; only the message
  // differs. `status` is untouched on success.
  status = kExitNotRunning;
  return std::nullopt;
}

// Calls one page method and gives its result; on failure says why.
std::optional<OrderedJson> Call(const std::string& instance_id, const std::string& method,
                                int& status) {
  auto link = Connect(instance_id, status);
  if (!link) return std::nullopt;
  // The answer is awaited only if the request could be written; a failed write is reported in
  // fixed words, without its own reason.
  auto answer = link->Send({channel::Request::Kind::kCall, method}).ok()
                    ? link->Next(kAnswerWait)
                    : Result<channel::Answer>(Error("the agent closed the connection"));
  if (answer.ok() && answer->kind == channel::Answer::Kind::kResult) return answer->value;
  // Three cases: no readable answer, an error the agent sent with its own text, or an answer of a
  // kind that does not belong to a call.
  const std::string why = !answer.ok()                                    ? answer.error().Text()
                          : answer->kind == channel::Answer::Kind::kError ? answer->text
                                                                          : "unexpected answer";
  Err("valdry: " + method + ": " + why + "\n");
  status = kExitNotRunning;
  return std::nullopt;
}

// The exit status is 1 when the agent gives no state, otherwise 0 or 3 from the state itself. With
// JSON chosen, `banner` has no effect.
int Status(const CommandLine& line, const std::string& instance_id) {
  int status = 0;
  auto state = Call(instance_id, "GetState", status);
  if (!state) return status;
  Out(line.json ? EncodeJson(StatusJson(*state)) + "\n" : StatusText(*state, line.banner));
  return StatusExitCode(*state);
}

void PrintEntry(const OrderedJson& entry, bool json) {
  Out((json ? EncodeJson(entry) : LogLine(entry)) + "\n");
}

// Zero for an entry without a usable number, which leaves last_seq as it is in the ring pass.
std::int64_t SeqOf(const OrderedJson& entry) {
  return entry.is_object() && entry.contains("seq") && entry["seq"].is_number_integer()
             ? entry["seq"].get<std::int64_t>()
             : 0;
}

int Logs(const CommandLine& line, const std::string& instance_id) {
  int status = 0;
  // A follower subscribes first and reads the ring after, so that no record falls between
  // the two; records in both are shown once (by their sequence number).
  std::optional<Link> follower;
  if (line.follow) {
    follower = Connect(instance_id, status);
    if (!follower) return status;
    // Waiting for the confirmation before GetLogs is what closes the gap: from then on new records
    // arrive on this connection, while the ring is read over a second one.
    auto following = follower->Send({channel::Request::Kind::kFollow, "log"}).ok()
                         ? follower->Next(kAnswerWait)
                         : Result<channel::Answer>(Error("the agent closed the connection"));
    if (!following.ok() || following->kind != channel::Answer::Kind::kFollowing) {
      Err("valdry: follow logs: " + (following.ok() ? following->text : following.error().Text()) +
          "\n");
      return kExitNotRunning;
    }
  }
  auto ring = Call(instance_id, "GetLogs", status);
  if (!ring) return status;
  std::int64_t last_seq = 0;
  if (ring->is_array()) {
    for (const OrderedJson& entry : *ring) {
      PrintEntry(entry, line.json);
      last_seq = std::max(last_seq, SeqOf(entry));
    }
  }
  // Standard output into a pipe is buffered in blocks; without the flush the records would stay
  // unseen while the loop below waits.
  std::fflush(stdout);
  if (!follower) return 0;
  // The loop has no exit but a failed Next, so following ends with status 1, also when the agent
  // stops normally.
  for (;;) {
    auto answer = follower->Next(std::nullopt);
    if (!answer.ok()) {
      Err(answer.error().Is("end") ? "valdry: the agent stopped\n"
                                   : "valdry: follow logs: " + answer.error().Text() + "\n");
      return kExitNotRunning;
    }
    if (answer->kind == channel::Answer::Kind::kEvent) {
      // If the ring ended at 42, events 41 and 42 that arrived meanwhile are skipped and 43 is
      // printed. last_seq stays at the ring's end, as only the overlap with the ring needs
      // filtering.
      if (SeqOf(answer->value) > last_seq) PrintEntry(answer->value, line.json);
    } else if (answer->kind == channel::Answer::Kind::kDropped) {
      // Printed in its place in the stream, so the reader sees where records are missing; in JSON
      // it is an object with the single key "dropped".
      Out((line.json ? EncodeJson(OrderedJson{{"dropped", answer->dropped}})
                     : DroppedText(answer->dropped)) +
          "\n");
    }
    std::fflush(stdout);
  }
}

}  // namespace

int RunTerminalCommand(const CommandLine& line, const std::string& instance_id) {
  switch (line.kind) {
    case CommandLine::Kind::kHelp:
      Out(HelpText());
      return 0;
    case CommandLine::Kind::kVersion:
      Out("valdry " + std::string(Version()) + "\n");
      return 0;
    case CommandLine::Kind::kUsageError:
      Err("valdry: " + line.error + "\n\n" + UsageText());
      return kExitUsage;
    case CommandLine::Kind::kStatus:
      return Status(line, instance_id);
    case CommandLine::Kind::kLogs:
      return Logs(line, instance_id);
    // Listed without a default label, so a compiler that checks enum switches can point out a
    // newly added kind. If one of these two did arrive here, the result would be the usage status,
    // 2.
    case CommandLine::Kind::kRunAgent:
    case CommandLine::Kind::kHelperFetch:
      break;  // main runs these itself
  }
  return kExitUsage;
}

}  // namespace valdry::app
