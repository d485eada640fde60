/*
 * Turns requests and answers into single JSON lines and back, without doing any I/O. LineReader
 * cuts a stream of bytes into lines within a size limit, and the parsers take such a line without
 * its break. The line builders work the other way and add the break. FollowQueue holds finished
 * lines for a slow reader and puts a count where it had to drop some.
 */
#include "shell/channel_protocol.h"

#include <exception>

namespace valdry::shell::channel {

std::string EncodeRequest(const Request& request) {
  OrderedJson object = OrderedJson::object();
  switch (request.kind) {
    case Request::Kind::kCall:
      object["call"] = request.name;
      break;
    case Request::Kind::kFollow:
      object["follow"] = request.name;
      break;
    case Request::Kind::kLaunch:
      object["launch"] = true;
      break;
  }
  return EncodeJson(object) + "\n";
}

Result<Request> ParseRequest(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  auto parsed = ParseJson(line);
  if (!parsed.ok()) return Error("request is not JSON");
  const Json& object = *parsed;
  // Exactly one key, so a request cannot ask for two things: {"call":"GetState","follow":"log"}
  // has size 2 and is refused.
  if (!object.is_object() || object.size() != 1) {
    return Error(
        R"(request must be one of {"call":<method>}, {"follow":<event>}, {"launch":true})");
  }
  // The object's own iterator: its key and value live in the object (the proxy that items()
  // hands out would be gone at the end of this statement).
  const auto entry = object.begin();
  const std::string& key = entry.key();
  const Json& value = entry.value();
  if (key == "launch" && value == true) return Request{Request::Kind::kLaunch, ""};
  // Only the shape is checked here; whether the method or event exists is for the server to
  // decide.
  if ((key == "call" || key == "follow") && value.is_string() &&
      !value.get_ref<const std::string&>().empty()) {
    return Request{key == "call" ? Request::Kind::kCall : Request::Kind::kFollow,
                   value.get<std::string>()};
  }
  return Error(R"(request must be one of {"call":<method>}, {"follow":<event>}, {"launch":true})");
}

LineReader::State LineReader::Feed(std::string_view bytes) {
  if (too_long_) return State::kTooLong;
  pending_.append(bytes);
  return scan();
}

LineReader::State LineReader::Next() {
  line_.clear();
  if (too_long_) return State::kTooLong;
  return scan();
}

LineReader::State LineReader::scan() {
  const std::size_t end = pending_.find('\n');
  if (end == std::string::npos) {
    // The limit includes the line break. With 1024, 1023 bytes and a break pass, but 1024 bytes
    // without one already fail, since the break would be byte 1025.
    if (pending_.size() >= limit_) {
      too_long_ = true;
      pending_.clear();
      return State::kTooLong;
    }
    return State::kNeedMore;
  }
  // A chunk can bring the break and overstep the limit at once, so a complete line is measured
  // too.
  if (end + 1 > limit_) {
    too_long_ = true;
    pending_.clear();
    return State::kTooLong;
  }
  line_.assign(pending_, 0, end);
  // What follows the break stays for Next(), as one read may bring several lines.
  pending_.erase(0, end + 1);
  return State::kLine;
}

std::string ResultLine(const OrderedJson& result) {
  OrderedJson object = OrderedJson::object();
  object["result"] = result;
  return EncodeJson(object) + "\n";
}

std::string ErrorLine(std::string_view text) {
  OrderedJson object = OrderedJson::object();
  object["error"] = std::string(text);
  return EncodeJson(object) + "\n";
}

std::string FollowingLine(std::string_view event) {
  OrderedJson object = OrderedJson::object();
  object["following"] = std::string(event);
  return EncodeJson(object) + "\n";
}

std::string EventLine(std::string_view event, const OrderedJson& payload) {
  OrderedJson object = OrderedJson::object();
  object["event"] = std::string(event);
  object["payload"] = payload;
  return EncodeJson(object) + "\n";
}

std::string DroppedLine(std::uint64_t count) {
  OrderedJson object = OrderedJson::object();
  object["dropped"] = count;
  return EncodeJson(object) + "\n";
}

// Tries the kinds in a fixed order and ignores further keys, so a line with both "result" and
// "error" counts as a result.
Result<Answer> ParseAnswer(std::string_view line) {
  OrderedJson object;
  try {
    object = OrderedJson::parse(line);
  } catch (const std::exception&) {
    return Error("answer is not JSON");
  }
  if (!object.is_object() || object.empty()) return Error("answer is not an object");
  Answer answer;
  // No type check: null is a valid result, the one a launch gets.
  if (auto found = object.find("result"); found != object.end()) {
    answer.kind = Answer::Kind::kResult;
    answer.value = std::move(*found);
    return answer;
  }
  if (auto found = object.find("error"); found != object.end() && found->is_string()) {
    answer.kind = Answer::Kind::kError;
    answer.text = found->get<std::string>();
    return answer;
  }
  if (auto found = object.find("following"); found != object.end() && found->is_string()) {
    answer.kind = Answer::Kind::kFollowing;
    answer.text = found->get<std::string>();
    return answer;
  }
  if (auto found = object.find("event"); found != object.end() && found->is_string()) {
    answer.kind = Answer::Kind::kEvent;
    answer.text = found->get<std::string>();
    if (auto payload = object.find("payload"); payload != object.end()) {
      answer.value = std::move(*payload);
    }
    return answer;
  }
  if (auto found = object.find("dropped"); found != object.end() && found->is_number_unsigned()) {
    answer.kind = Answer::Kind::kDropped;
    answer.dropped = found->get<std::uint64_t>();
    return answer;
  }
  return Error("answer of an unknown kind");
}

void FollowQueue::Push(std::string line) {
  if (lines_.size() >= capacity_) {
    ++dropped_;
    ++dropped_total_;
    return;
  }
  // With capacity 2, A and B wait while C and D are dropped. After one Pop, E finds room and the
  // queue becomes B, {"dropped":2}, E: the marker may take it one past its capacity.
  if (dropped_ > 0) {
    lines_.push_back(DroppedLine(dropped_));
    dropped_ = 0;
  }
  lines_.push_back(std::move(line));
}

std::optional<std::string> FollowQueue::Pop() {
  if (!lines_.empty()) {
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    return line;
  }
  // Reports a gap at the very end; without this the follower would not learn of it until another
  // event was pushed.
  if (dropped_ > 0) {
    std::string line = DroppedLine(dropped_);
    dropped_ = 0;
    return line;
  }
  return std::nullopt;
}

}  // namespace valdry::shell::channel
