/*
 * Exercises the line-based JSON protocol from both ends, without a socket. Requests are encoded
 * and parsed back, a reader cuts incoming bytes into bounded lines, and answer lines built by the
 * helper functions go through ParseAnswer. The last test drives a bounded queue that replaces lost
 * records with a notice in the same answer format.
 */
#include "shell/channel_protocol.h"

#include <gtest/gtest.h>

#include <string>

namespace valdry::shell::channel {
namespace {

using Kind = Request::Kind;

TEST(ChannelProtocol, RequestsAreReadOrRefused) {
  struct Case {
    std::string line;
    std::optional<Request> want;  // nothing: refused
  };
  // A request is one JSON object with exactly one known key and a value of the right type: a
  // non-empty string for call, the literal true for launch. Spaces around it and a trailing \r are
  // tolerated, while a second object after the first is refused. The last row nests 200 arrays to
  // check that deep input ends in an ordinary refusal.
  const Case cases[] = {
      {R"({"call":"GetState"})", Request{Kind::kCall, "GetState"}},
      {R"({"call":"GetLogs"})"
       "\r",
       Request{Kind::kCall, "GetLogs"}},
      {R"( {"follow" : "log"} )", Request{Kind::kFollow, "log"}},
      {R"({"launch":true})", Request{Kind::kLaunch, ""}},
      // A method the page does not know is still a request: the answer says it is unknown.
      {R"({"call":"Nope"})", Request{Kind::kCall, "Nope"}},
      {"", std::nullopt},
      {"GetState", std::nullopt},
      {"\x01\x02\xff", std::nullopt},
      {R"({"call":""})", std::nullopt},
      {R"({"call":1})", std::nullopt},
      {R"({"call":["GetState"]})", std::nullopt},
      {R"({"follow":null})", std::nullopt},
      {R"({"launch":false})", std::nullopt},
      {R"({"launch":"yes"})", std::nullopt},
      {R"({"call":"GetState","follow":"log"})", std::nullopt},
      {R"({})", std::nullopt},
      {R"(["call","GetState"])", std::nullopt},
      {R"({"call":"GetState"} {"call":"GetLogs"})", std::nullopt},
      {R"({"call":"GetState")", std::nullopt},
      {std::string(200, '[') + std::string(200, ']'), std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = ParseRequest(c.line);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << c.line << ": " << got.error().Text();
      EXPECT_EQ(*got, *c.want) << c.line;
    } else {
      EXPECT_FALSE(got.ok()) << c.line;
    }
  }
  for (const Request& request : {Request{Kind::kCall, "GetState"}, Request{Kind::kFollow, "log"},
                                 Request{Kind::kLaunch, ""}}) {
    const std::string line = EncodeRequest(request);
    ASSERT_EQ(line.back(), '\n');
    ASSERT_LE(line.size(), kMaxRequestBytes);
    // EncodeRequest ends its line with a break, while ParseRequest is given the text without it,
    // as LineReader::Line() returns it.
    auto back = ParseRequest(std::string_view(line).substr(0, line.size() - 1));
    ASSERT_TRUE(back.ok()) << line;
    EXPECT_EQ(*back, request);
  }
}

TEST(ChannelProtocol, LineReaderSplitsAndBoundsLines) {
  LineReader reader(16);
  EXPECT_EQ(reader.Feed("ab"), LineReader::State::kNeedMore);
  // One chunk may finish a line and carry more. "ab" plus "c" gives abc, Next() then moves on to
  // de, and the unfinished f stays buffered until its break arrives.
  EXPECT_EQ(reader.Feed("c\nde\nf"), LineReader::State::kLine);
  EXPECT_EQ(reader.Line(), "abc");
  EXPECT_EQ(reader.Next(), LineReader::State::kLine);
  EXPECT_EQ(reader.Line(), "de");
  EXPECT_EQ(reader.Next(), LineReader::State::kNeedMore);
  EXPECT_EQ(reader.Feed("\n"), LineReader::State::kLine);
  EXPECT_EQ(reader.Line(), "f");

  // The limit counts the line break: 15 bytes and a break fit, 16 without a break do not.
  LineReader fits(16);
  EXPECT_EQ(fits.Feed(std::string(15, 'x') + "\n"), LineReader::State::kLine);
  LineReader too_long(16);
  EXPECT_EQ(too_long.Feed(std::string(10, 'x')), LineReader::State::kNeedMore);
  // 10 + 6 bytes fill the limit of 16 with no room left for a break, so the reader gives up
  // without waiting for one.
  EXPECT_EQ(too_long.Feed(std::string(6, 'x')), LineReader::State::kTooLong);
  EXPECT_EQ(too_long.Feed("\n"), LineReader::State::kTooLong);  // final
  LineReader long_line(16);
  // The break is already in this chunk, but the line takes 21 bytes with it, so finding a break
  // does not excuse the length.
  EXPECT_EQ(long_line.Feed(std::string(20, 'x') + "\n"), LineReader::State::kTooLong);
}

TEST(ChannelProtocol, AnswersAreReadBack) {
  // The string from ResultLine lives only until the end of this statement, so the parsed answer
  // must own its data: the checks below read it afterwards.
  auto result =
      ParseAnswer(std::string_view(ResultLine(OrderedJson{{"b", 1}, {"a", 2}})).substr(0));
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->kind, Answer::Kind::kResult);
  EXPECT_EQ(result->value.dump(), R"({"b":1,"a":2})");  // the members' order is kept

  struct Case {
    std::string line;
    Answer::Kind kind;
    std::string text;
    std::uint64_t dropped;
  };
  const Case cases[] = {
      {ErrorLine("unknown method X"), Answer::Kind::kError, "unknown method X", 0},
      {FollowingLine("log"), Answer::Kind::kFollowing, "log", 0},
      {EventLine("log", OrderedJson{{"seq", 3}}), Answer::Kind::kEvent, "log", 0},
      {DroppedLine(42), Answer::Kind::kDropped, "", 42},
      {ResultLine(nullptr), Answer::Kind::kResult, "", 0},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(c.line.back(), '\n');
    // Unlike the request round trip, the line goes in with its break still attached.
    auto got = ParseAnswer(c.line);
    ASSERT_TRUE(got.ok()) << c.line;
    EXPECT_EQ(got->kind, c.kind) << c.line;
    EXPECT_EQ(got->text, c.text) << c.line;
    EXPECT_EQ(got->dropped, c.dropped) << c.line;
  }
  for (const char* bad : {"", "x", "[]", "{}", R"({"dropped":-1})", R"({"other":1})"}) {
    EXPECT_FALSE(ParseAnswer(bad).ok()) << bad;
  }
}

// A full queue drops and counts; the count reaches the follower where the records went
// missing, before the next record that found room.
TEST(ChannelProtocol, FollowQueueDropsAndTellsWhere) {
  FollowQueue queue(2);
  EXPECT_TRUE(queue.Empty());
  queue.Push("a");
  queue.Push("b");
  queue.Push("c");
  queue.Push("d");
  EXPECT_EQ(queue.DroppedTotal(), 2u);
  EXPECT_EQ(queue.Pop(), "a");
  // Popping "a" freed one of the two places. The notice for c and d takes none of them, so b, the
  // notice and e are all waiting now.
  queue.Push("e");  // room again: the drop notice goes first
  EXPECT_EQ(queue.Pop(), "b");
  EXPECT_EQ(queue.Pop(), DroppedLine(2));
  EXPECT_EQ(queue.Pop(), "e");
  EXPECT_EQ(queue.Pop(), std::nullopt);

  queue.Push("f");
  queue.Push("g");
  queue.Push("h");  // dropped, and nothing comes after it
  EXPECT_EQ(queue.Pop(), "f");
  EXPECT_EQ(queue.Pop(), "g");
  // No record is left, yet the queue is not empty while a drop count is still owed. A consumer
  // that stops at Empty() therefore cannot miss a final loss.
  EXPECT_FALSE(queue.Empty());
  // Each notice counts only the losses since the previous one, here 1, while DroppedTotal() keeps
  // adding up: 2 + 1 = 3.
  EXPECT_EQ(queue.Pop(), DroppedLine(1));
  EXPECT_TRUE(queue.Empty());
  EXPECT_EQ(queue.DroppedTotal(), 3u);
}

}  // namespace
}  // namespace valdry::shell::channel
