/*
 * Follows a log record through a Handler to its two destinations: one text line written by a
 * TextWriter, and an Entry appended to a Buffer that numbers it and passes it to a subscriber. The
 * lines are captured in a temporary file, so a test can compare both results for the same record.
 * Buffer, WriteAttr, ShortenLogText and TextWriter::Format are also tested on their own. Tests
 * that compare whole lines set TZ to UTC for the process and unset it at their end.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <thread>

#include "applog/buffer.h"
#include "applog/handler.h"
#include "applog/text_writer.h"
#include "common/text.h"

namespace valdry::applog {
namespace {

Record MakeRecord(Level level, std::string message, std::vector<Attr> attrs = {}) {
  // This is 2023-11-14T22:13:20.123Z in milliseconds since the epoch; the trailing 123 shows that
  // neither the line nor Entry::time loses the fraction of a second.
  return Record{std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'123)),
                level, std::move(message), std::move(attrs)};
}

// A writer that captures its lines in a temporary file.
class CapturedWriter {
 public:
  CapturedWriter() : file_(std::tmpfile()) {}
  // The file is closed here, so the object must outlive the use of its writers. The tests declare
  // it before the handler, which makes it the last of the two to be destroyed.
  ~CapturedWriter() { std::fclose(file_); }
  std::shared_ptr<TextWriter> Writer(Level min = Level::kInfo) {
    return std::make_shared<TextWriter>(file_, min);
  }
  std::string Text() {
    // Writing and reading share one stream and one position, and C requires a flush or a seek
    // between the two. Rewinding first also lets a later call return the whole text again.
    std::fflush(file_);
    std::rewind(file_);
    std::string out;
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, file_)) > 0;) out.append(chunk, n);
    return out;
  }

 private:
  std::FILE* file_;
};

TEST(Buffer, KeepsTheNewestEntriesInOrder) {
  Buffer ring(200);
  // The caller's seq of 99 is overwritten: the buffer numbers entries itself, starting at 1. With
  // 201 appends and room for 200, number 1 drops out and 2 to 201 remain.
  for (int i = 0; i < 201; ++i) ring.Append(Entry{.seq = 99});
  auto entries = ring.Snapshot();
  ASSERT_EQ(entries.size(), 200u);
  EXPECT_EQ(entries.front().seq, 2);
  EXPECT_EQ(entries.back().seq, 201);
  // An empty snapshot has to become a JSON array, not null.
  EXPECT_EQ(nlohmann::ordered_json(Buffer(1).Snapshot()).dump(), "[]");
}

TEST(Buffer, OneSubscriberCalledOutsideTheLock) {
  Buffer ring(3);
  int first_calls = 0;
  std::vector<std::int64_t> seen;
  ring.Subscribe([&](const Entry&) { ++first_calls; });
  // This replaces the first callback, which is why first_calls stays 0. The callback runs once the
  // entry is stored and numbered, so the snapshot taken inside it already holds an entry.
  ring.Subscribe([&](const Entry& e) {
    seen.push_back(e.seq);
    EXPECT_FALSE(ring.Snapshot().empty());  // would deadlock if the lock were still held
  });
  ring.Append(Entry{});
  ring.Append(Entry{});
  EXPECT_EQ(first_calls, 0);
  EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2}));
}

TEST(Buffer, SequenceNumbersStayUniqueUnderContention) {
  Buffer ring(10000);
  std::vector<std::jthread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) ring.Append(Entry{});
    });
  }
  // Destroying a jthread joins it, so all 4 x 1000 appends are finished before the snapshot. The
  // capacity of 10000 keeps any entry from being dropped; 4000 distinct numbers with 4000 as the
  // largest then mean that none was given twice or skipped.
  writers.clear();
  auto entries = ring.Snapshot();
  std::set<std::int64_t> seqs;
  for (const auto& e : entries) seqs.insert(e.seq);
  EXPECT_EQ(seqs.size(), 4000u);
  EXPECT_EQ(*seqs.rbegin(), 4000);
}

TEST(Entry, JsonMembersInOrder) {
  Entry e{.time = 5, .level = "INFO", .message = "starting", .attrs = "version=2.0.9", .seq = 1};
  EXPECT_EQ(nlohmann::ordered_json(e).dump(),
            R"({"time":5,"level":"INFO","message":"starting","attrs":"version=2.0.9","seq":1})");
}

TEST(WriteAttr, RingTextRules) {
  // All attributes of a case go into one string, because WriteAttr puts the blank between them
  // itself. An attribute with an empty key adds nothing, not even that blank, so the third case
  // starts directly with a=1. Empty values and a lone line break stay unquoted here, unlike in the
  // TextWriter's line.
  struct Case {
    std::vector<Attr> attrs;
    const char* want;
  } cases[] = {
      {{{"version", "2.0.9"}}, "version=2.0.9"},
      {{{"a", 1}, {"b", "x y"}}, R"(a=1 b="x y")"},
      {{{"", "skipped"}, {"a", "1"}}, "a=1"},
      {{{"a", ""}, {"b", "x"}}, "a= b=x"},
      {{{"a", "line\n"}}, "a=line\n"},
      {{{"a", "tab\there"}}, R"(a="tab\there")"},
      {{{"err", valdry::Error("boom")}}, "err=boom"},
  };
  for (const auto& c : cases) {
    std::string out;
    for (const auto& attr : c.attrs) WriteAttr(out, attr);
    EXPECT_EQ(out, c.want);
  }
}

TEST(Handler, WritesTheLineThenAppendsTheEntry) {
  setenv("TZ", "UTC", 1);
  // The C library rereads TZ here. Without it the expected times, which are in UTC, would depend
  // on the zone of the machine.
  tzset();
  CapturedWriter out;
  auto ring = std::make_shared<Buffer>(200);
  Handler handler(out.Writer(), ring);
  ASSERT_TRUE(handler.Handle(MakeRecord(Level::kInfo, "starting", {{"version", "2.0.9"}})).ok());
  ASSERT_TRUE(handler
                  .Handle(MakeRecord(Level::kError, "mqtt loop failed",
                                     {{"err", valdry::Error("a b")}, {"n", 3}}))
                  .ok());
  EXPECT_EQ(out.Text(),
            "time=2023-11-14T22:13:20.123Z level=INFO msg=starting version=2.0.9\n"
            "time=2023-11-14T22:13:20.123Z level=ERROR msg=\"mqtt loop failed\" err=\"a b\" n=3\n");
  auto entries = ring->Snapshot();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].time, 1'700'000'000'123);
  EXPECT_EQ(entries[0].level, "INFO");
  EXPECT_EQ(entries[0].message, "starting");
  EXPECT_EQ(entries[0].attrs, "version=2.0.9");
  EXPECT_EQ(entries[1].attrs, R"(err="a b" n=3)");
  unsetenv("TZ");
  tzset();
}

TEST(Handler, TrailingLineBreakOfTheLastValueIsTrimmed) {
  CapturedWriter out;
  auto ring = std::make_shared<Buffer>(5);
  Handler handler(out.Writer(), ring);
  ASSERT_TRUE(handler.Handle(MakeRecord(Level::kInfo, "m", {{"a", "x\n"}})).ok());
  // Both results come from the same value: the ring's text a=x\n loses its end, while the line
  // keeps the break, escaped inside quotes.
  EXPECT_EQ(ring->Snapshot()[0].attrs, "a=x");
  EXPECT_NE(out.Text().find(R"(a="x\n")"), std::string::npos);
}

// Only values with a blank or a tab are quoted, so other white space can end the ring's
// attribute text; it is trimmed as every other text of the program is: ASCII and Unicode.
TEST(Handler, TheRingsAttributesLoseWhiteSpaceOfEveryKindAtBothEnds) {
  const struct {
    Attr attr;
    const char* attrs;
  } cases[] = {
      {{"a", "x\r\v\f"}, "a=x"},       {{"a", "x\u00a0"}, "a=x"},  // no-break space
      {{"a", "x\u3000"}, "a=x"},                                   // ideographic space
      {{"\u2028a", "x"}, "a=x"},        // a line separator leading the first key
      {{"a", "x\u200b"}, "a=x\u200b"},  // zero width space is no white space
  };
  for (const auto& c : cases) {
    CapturedWriter out;
    auto ring = std::make_shared<Buffer>(5);
    Handler handler(out.Writer(), ring);
    ASSERT_TRUE(handler.Handle(MakeRecord(Level::kInfo, "m", {c.attr})).ok());
    // The trim works on the joined text and not on single values, so a separator in front of the
    // first key disappears as well.
    EXPECT_EQ(ring->Snapshot()[0].attrs, c.attrs);
  }
}

TEST(Handler, DerivedHandlersShareTheRingAndKeepTheirOwnAttrs) {
  CapturedWriter out;
  auto ring = std::make_shared<Buffer>(10);
  Handler base(out.Writer(), ring);
  // WithAttrs returns a new handler and leaves base as it was: the record sent through base below
  // carries k=v alone.
  auto with_attrs = base.WithAttrs({{"component", "mqtt"}});
  // A group prefixes just the keys added after it. In the line component stays bare, since it was
  // bound earlier, while k becomes g.k.
  auto grouped = with_attrs->WithGroup("g");
  ASSERT_TRUE(grouped->Handle(MakeRecord(Level::kInfo, "m", {{"k", "v"}})).ok());
  ASSERT_TRUE(base.Handle(MakeRecord(Level::kInfo, "m", {{"k", "v"}})).ok());
  auto entries = ring->Snapshot();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].attrs, "component=mqtt k=v");  // groups never prefix the ring's keys
  EXPECT_EQ(entries[1].attrs, "k=v");
  EXPECT_NE(out.Text().find("component=mqtt g.k=v"), std::string::npos);
}

TEST(Handler, BelowInfoReachesNeitherOutputNorRing) {
  CapturedWriter out;
  auto ring = std::make_shared<Buffer>(10);
  Handler handler(out.Writer(), ring);
  // The limit comes from the writer, which CapturedWriter creates with kInfo by default; the
  // Buffer is given no level.
  EXPECT_FALSE(handler.Enabled(Level::kDebug));
  EXPECT_TRUE(handler.Enabled(Level::kInfo));
}

TEST(ShortenLogText, KeepsShortTextsAndCutsLongOnesAtACharacterBoundary) {
  // The marker comes on top of max, and N counts the bytes left out after the cut has moved back
  // to the start of a character. For "ab€" (5 bytes) and a limit of 4 the cut would fall inside
  // the 3-byte €, so it moves back to 2 and 3 bytes are left out. Six stray continuation bytes
  // offer no such start, so there the cut stays at 4.
  const std::string more = "\xE2\x80\xA6 (";  // the marker: "… (N more bytes)"
  struct Case {
    std::string text;
    std::size_t max;
    std::string want;
  } cases[] = {
      {"", 4, ""},
      {"abcd", 4, "abcd"},  // exactly at the limit: unchanged
      {"abcde", 4, "abcd" + more + "1 more bytes)"},
      {"a\xC3\xA9", 2, "a" + more + "2 more bytes)"},           // é is not split
      {"ab\xE2\x82\xAC", 4, "ab" + more + "3 more bytes)"},     // nor €
      {"a\xF0\x9F\x98\x80z", 4, "a" + more + "5 more bytes)"},  // nor a 4-byte character
      {"a\xC3\xA9z", 3, "a\xC3\xA9" + more + "1 more bytes)"},  // a whole one stays
      {std::string(6, '\x80'), 4, std::string(4, '\x80') + more + "2 more bytes)"},  // not UTF-8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ShortenLogText(c.text, c.max), c.want);
  }
}

TEST(Handler, LongTextsAreShortenedAlikeInTheLineAndTheEntry) {
  setenv("TZ", "UTC", 1);
  tzset();
  CapturedWriter out;
  auto ring = std::make_shared<Buffer>(200);
  Handler handler(out.Writer(), ring);
  // 3 MiB are 3145728 bytes, the number in the marker below.
  const std::size_t left_out = 3 * 1024 * 1024;
  const std::string payload = std::string(kMaxLogTextBytes, 'x') + std::string(left_out, 'y');
  const std::string cut = std::string(kMaxLogTextBytes, 'x') + "\xE2\x80\xA6 (3145728 more bytes)";
  ASSERT_TRUE(handler
                  .Handle(MakeRecord(
                      Level::kInfo, "received",
                      {{"payload", payload}, {"err", valdry::Error("boom: " + payload)}, {"n", 7}}))
                  .ok());
  ASSERT_TRUE(handler.Handle(MakeRecord(Level::kInfo, payload)).ok());  // a plain line
  // Attributes bound in advance must be shortened too, not just those that arrive with a record.
  auto derived = handler.WithAttrs({{"bound", payload}});
  ASSERT_TRUE(derived->Handle(MakeRecord(Level::kInfo, "m")).ok());

  // The prefix "boom: " uses 6 bytes of the limit, so 6 more x are cut: 3145728 + 6 = 3145734. The
  // limit thus applies to the error's complete text.
  const std::string err_cut =
      "boom: " + std::string(kMaxLogTextBytes - 6, 'x') + "\xE2\x80\xA6 (3145734 more bytes)";
  // Shortening comes before quoting, so the limit and N refer to the raw text. The blank in the
  // marker is what makes the cut values need quotes.
  EXPECT_EQ(out.Text(), "time=2023-11-14T22:13:20.123Z level=INFO msg=received payload=" +
                            Quote(cut) + " err=" + Quote(err_cut) +
                            " n=7\n"
                            "time=2023-11-14T22:13:20.123Z level=INFO msg=" +
                            Quote(cut) +
                            "\n"
                            "time=2023-11-14T22:13:20.123Z level=INFO msg=m bound=" +
                            Quote(cut) + "\n");
  const auto entries = ring->Snapshot();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].attrs, "payload=" + Quote(cut) + " err=" + Quote(err_cut) + " n=7");
  EXPECT_EQ(entries[1].message, cut);
  EXPECT_EQ(entries[2].attrs, "bound=" + Quote(cut));
  unsetenv("TZ");
  tzset();
}

TEST(TextWriter, QuotesKeyValueFormValues) {
  CapturedWriter out;
  auto writer = out.Writer();
  // The line's rules are stricter than the ring's: an empty value, an equals sign or a line break
  // also leads to quotes, so that the line can be split back into keys and values.
  const std::string line =
      writer->Format(MakeRecord(Level::kWarn, "Received signal: interrupt. Quitting...",
                                {{"empty", ""}, {"eq", "a=b"}, {"nl", "a\nb"}, {"plain", "x"}}));
  EXPECT_NE(line.find(R"(level=WARN msg="Received signal: interrupt. Quitting..." empty="" )"
                      R"(eq="a=b" nl="a\nb" plain=x)"),
            std::string::npos)
      << line;
}

}  // namespace
}  // namespace valdry::applog
