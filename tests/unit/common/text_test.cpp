/*
 * Fixes the exact strings that the text helpers produce for durations, numbers, JSON values,
 * quoted text and local times, and what trimming and decimal parsing accept. The tests are
 * independent tables of input and expected result. Only the local time test changes state of the
 * process, the TZ variable.
 */
#include "common/text.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "skip_on_windows.h"

namespace valdry {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Below one second a single unit is used, with a fraction if needed. From one minute on the
// smaller units are kept even when zero: 60000 ms is "1m0s", and 125500 ms is 2 minutes plus 5500
// ms, "2m5.5s".
TEST(FormatDuration, MatchesTheFixedForm) {
  struct Case {
    nanoseconds in;
    const char* want;
  } cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(999), "999ns"},
      {nanoseconds(1500), "1.5µs"},
      {milliseconds(250), "250ms"},
      {nanoseconds(1'500'000), "1.5ms"},
      {milliseconds(1234), "1.234s"},
      {milliseconds(125'500), "2m5.5s"},
      {milliseconds(60'000), "1m0s"},
      {milliseconds(3'723'000), "1h2m3s"},
      {milliseconds(-250), "-250ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.in), c.want) << c.want;
}

// The first two inputs differ by one nanosecond: just under half a millisecond goes down, exactly
// half goes up. 0.4 ms rounds to zero and is written "0s", without a smaller unit.
TEST(FormatMillis, RoundsToTheNearestMillisecond) {
  EXPECT_EQ(FormatMillis(nanoseconds(1'234'499'999)), "1.234s");
  EXPECT_EQ(FormatMillis(nanoseconds(1'234'500'000)), "1.235s");
  EXPECT_EQ(FormatMillis(nanoseconds(400'000)), "0s");
}

TEST(Quote, EscapesLikeTheDebugQuotedForm) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"x y", R"("x y")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"a\nb\tc\r", R"("a\nb\tc\r")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"\xff", R"("\xff")"},
      {"grüße ✓", "\"grüße ✓\""},
      {"\u200e", R"("\u200e")"},
      {"", R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

// A byte that is not valid UTF-8 counts as unprintable; a valid multi-byte letter does not.
TEST(NeedsQuoting, OnlyForEmptySpaceEqualsQuoteOrUnprintable) {
  EXPECT_TRUE(NeedsQuoting(""));
  EXPECT_TRUE(NeedsQuoting("a b"));
  EXPECT_TRUE(NeedsQuoting("a=b"));
  EXPECT_TRUE(NeedsQuoting("a\"b"));
  EXPECT_TRUE(NeedsQuoting("a\nb"));
  EXPECT_TRUE(NeedsQuoting("\xff"));
  EXPECT_FALSE(NeedsQuoting("2.0.9"));
  EXPECT_FALSE(NeedsQuoting("grüße"));
}

// Keys come out sorted whatever their order in the JSON, with capitals before small letters.
// Numbers turn to exponent form by size, even whole ones: 123456 stays plain, 1000000 becomes
// 1e+06.
TEST(FormatDebug, WritesTheMapForm) {
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {R"({})", "map[]"},
      {R"({"url":"http://x/a b","copies":2})", "map[copies:2 url:http://x/a b]"},
      {R"({"b":{"z":true,"a":null},"a":[1,"x"]})", "map[a:[1 x] b:map[a:<nil> z:true]]"},
      {R"({"n":2.5,"m":1000000,"k":123456,"s":0.00001,"t":1e21})",
       "map[k:123456 m:1e+06 n:2.5 s:1e-05 t:1e+21]"},
      {R"({"Z":1,"a":2})", "map[Z:1 a:2]"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDebug(nlohmann::json::parse(c.json)), c.want);
}

TEST(TrimSpace, BothEndsAsciiAndUnicode) {
  const struct {
    std::string_view in, want;
  } cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"  Office Laser \r\n", "Office Laser"},
      {"\xc2\xa0HP\xe3\x80\x80", "HP"},  // no-break space, ideographic space
      {"a\xc3\xa9 ", "a\xc3\xa9"},       // a multi-byte last letter stays whole
      {" \xff ", "\xff"},                // invalid bytes are kept
      {"\x85", "\x85"},                  // a lone continuation byte is not a space
  };
  // U+0085 is a Unicode space, but in UTF-8 it is the two bytes c2 85, so the input "\x85" must
  // survive.
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << Quote(c.in);
}

TEST(FormatNumber, ShortestForm) {
  EXPECT_EQ(FormatNumber(10.0), "10");
  EXPECT_EQ(FormatNumber(0.1), "0.1");
  EXPECT_EQ(FormatNumber(-2.9), "-2.9");
  EXPECT_EQ(FormatNumber(1234567.0), "1.234567e+06");
  EXPECT_EQ(FormatNumber(0.0001), "0.0001");
}

TEST(FormatLocalTime, Rfc3339WithMillisecondsAndZone) {
  VALDRY_SKIP_ON_WINDOWS("selects zones by their IANA names in TZ, which Windows does not read");
  setenv("TZ", "UTC", 1);
  // tzset() makes the C library read TZ again; without it a later conversion could still use the
  // zone before.
  tzset();
  const auto t = std::chrono::system_clock::time_point(milliseconds(1'700'000'000'123));
  EXPECT_EQ(FormatLocalTime(t), "2023-11-14T22:13:20.123Z");
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  EXPECT_EQ(FormatLocalTime(t), "2023-11-14T23:13:20.123+01:00");
  setenv("TZ", "America/St_Johns", 1);
  tzset();
  // This zone is off by three and a half hours, so the minutes change too: 22:13 becomes 18:43.
  EXPECT_EQ(FormatLocalTime(t), "2023-11-14T18:43:20.123-03:30");
  unsetenv("TZ");
  tzset();
}

// 18446744073709551615 is the largest 64-bit value. One more must give no value instead of
// wrapping round to 0.
TEST(ParseDecimal, TakesOnlyAWholeUnsignedNumber) {
  const struct {
    std::string_view text;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {"0", 0},
      {"65536", 65536},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},  // does not fit
      {"", std::nullopt},
      {"+5", std::nullopt},
      {"-5", std::nullopt},
      {" 5", std::nullopt},
      {"5k", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseDecimal(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace valdry
