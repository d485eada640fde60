// The local request channel's wire form, without I/O: how a terminal command (`valdry status`,
// `valdry logs`) and a later launch talk to the running copy of the same user. Its vocabulary
// is the page contract (page_contract.h): a call names a page method, a follow names a page
// event. One request per connection, one JSON object on one line:
//   {"call":"GetState"}      answered by one line {"result":<the method's answer>}
//   {"follow":"log"}         answered by one line {"following":"log"}, then one line per event
//                            {"event":"log","payload":<payload>}, and {"dropped":N} where N
//                            events were dropped because the follower read too slowly
//   {"launch":true}          a later plain launch; answered by {"result":null}
// A request that cannot be read is answered by {"error":"<text>"} and the connection closed.
// Threads: any; everything here is a pure function or a value type used by one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"

namespace valdry::shell::channel {

// The longest request line the running copy reads, line break included; a request is a method
// or event name, so anything longer is not one.
inline constexpr std::size_t kMaxRequestBytes = 1024;
// The longest answer line a terminal command reads: the log ring's 200 records with room.
inline constexpr std::size_t kMaxAnswerBytes = 8u << 20;

struct Request {
  enum class Kind { kCall, kFollow, kLaunch };
  Kind kind = Kind::kCall;
  std::string name;  // the method (kCall) or the event (kFollow); empty for kLaunch

  bool operator==(const Request&) const = default;
};

// The request line for `request`, with its line break.
std::string EncodeRequest(const Request& request);
// Reads one request line (without its line break). Errors name what is wrong.
Result<Request> ParseRequest(std::string_view line);

// Collects bytes until a line break: the first line, or an error once more than `limit` bytes
// arrived without one.
class LineReader {
 public:
  explicit LineReader(std::size_t limit) : limit_(limit) {}

  enum class State { kNeedMore, kLine, kTooLong };
  // Adds bytes; once a line is complete (kLine), Line() holds it and later bytes stay in
  // Rest() for the next line. kTooLong is final.
  State Feed(std::string_view bytes);
  const std::string& Line() const { return line_; }
  // Moves on to the next line: the bytes after the last line are fed again.
  State Next();
  const std::string& Rest() const { return pending_; }

 private:
  State scan();

  std::size_t limit_;
  std::string pending_;
  std::string line_;
  bool too_long_ = false;
};

// The answer lines, each with its line break.
std::string ResultLine(const OrderedJson& result);
std::string ErrorLine(std::string_view text);
std::string FollowingLine(std::string_view event);
std::string EventLine(std::string_view event, const OrderedJson& payload);
std::string DroppedLine(std::uint64_t count);

// One answer line as a terminal command reads it.
struct Answer {
  enum class Kind { kResult, kError, kFollowing, kEvent, kDropped };
  Kind kind = Kind::kResult;
  OrderedJson value;  // kResult: the result; kEvent: the payload
  std::string text;   // kError: the text; kFollowing, kEvent: the event name
  std::uint64_t dropped = 0;
};
Result<Answer> ParseAnswer(std::string_view line);

// What waits to be written to one follower: at most `capacity` event lines. An event that
// finds it full is dropped and counted; the count reaches the follower as a DroppedLine in
// the place where the events went missing, before the next event that found room.
class FollowQueue {
 public:
  explicit FollowQueue(std::size_t capacity) : capacity_(capacity) {}

  void Push(std::string line);
  // The next line to write, or nothing when none waits.
  std::optional<std::string> Pop();
  bool Empty() const { return lines_.empty() && dropped_ == 0; }
  std::uint64_t DroppedTotal() const { return dropped_total_; }

 private:
  std::size_t capacity_;
  std::deque<std::string> lines_;
  std::uint64_t dropped_ = 0;  // since the last DroppedLine queued
  std::uint64_t dropped_total_ = 0;
};

}  // namespace valdry::shell::channel
