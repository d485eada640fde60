/*
 * Turns loosely typed JSON into the records the views read, and numbers and values back into text.
 * Most cases splice a JSON fragment into one field of a small object, build the record and read
 * that field back. A field of an unexpected kind is converted or left empty, while text that does
 * not decode as JSON where a record is due, or a list of entries that is no list, fails the whole
 * build.
 */
#include "shell/views/page_records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace valdry::shell::views {
namespace {

// Malformed text throws here and never reaches a builder, so bad text meant for a builder has to
// be wrapped in a JSON string.
OrderedJson Parsed(const char* text) { return OrderedJson::parse(text); }

// A text field shows any value the way the page writes it.
TEST(PageRecords, TextFieldsShowEveryKindOfValueAsThePageWritesIt) {
  // The fragment is raw JSON, so text needs its own quotes. Null is empty as the field itself but
  // stays the word null inside a list, and objects keep their key order.
  struct Case {
    const char* claimed_by;  // the field's JSON
    std::string shown;
  } const cases[] = {
      {R"("Ada <b>Lovelace</b>")", "Ada <b>Lovelace</b>"},
      {"null", ""},
      {"12", "12"},
      {"-0", "0"},
      {"2.50", "2.5"},
      {"1e21", "1e+21"},
      {"true", "true"},
      {"false", "false"},
      {R"({"b":1,"a":[1.0,"x\n",null]})", R"({"b":1,"a":[1,"x\n",null]})"},
      {R"([])", "[]"},
  };
  for (const auto& c : cases) {
    const auto state = BuildServiceState(Parsed(
        (std::string(R"({"status":"connected","claimed_by":)") + c.claimed_by + "}").c_str()));
    ASSERT_TRUE(state) << c.claimed_by;
    EXPECT_EQ(state->claimed_by, c.shown) << c.claimed_by;
    EXPECT_EQ(state->status, "connected");
  }
}

TEST(PageRecords, NumberFieldsTakeNumbersAndTextThatReadsAsOne) {
  // Surrounding blanks are dropped, the no-break space and byte order mark included. A sign may
  // precede a decimal number but not a prefixed one, so "0x1F" is 16 + 15 = 31 while "-0x1F" is 0.
  // Text that is too large for a double, or is followed by other characters, also reads as 0.
  struct Case {
    const char* time;
    double read;
  } const cases[] = {
      {"1700000000123", 1700000000123.0},
      {"1.5", 1.5},
      {R"("42")", 42},
      {R"(" 42\n")", 42},
      {R"("\u00a042\ufeff")", 42},
      {R"("-1.5e3")", -1500},
      {R"("+.5")", 0.5},
      {R"("5.")", 5},
      {R"("0x1F")", 31},
      {R"("0o17")", 15},
      {R"("0b101")", 5},
      {R"("-0x1F")", 0},
      {R"("")", 0},
      {R"("  ")", 0},
      {R"("12px")", 0},
      {R"("Infinity")", 0},
      {R"("1e400")", 0},
      {R"("1_000")", 0},
      {R"(".")", 0},
      {R"("1e")", 0},
      {"true", 0},
      {"{}", 0},
      {"null", 0},
  };
  for (const auto& c : cases) {
    const auto entry = BuildEntry(Parsed((std::string(R"({"time":)") + c.time + "}").c_str()));
    // An unreadable number gives 0 and leaves the record valid; it does not fail the build.
    ASSERT_TRUE(entry) << c.time;
    EXPECT_EQ(entry->time, c.read) << c.time;
  }
}

TEST(PageRecords, MissingFieldsAndNonObjectsTakeEmptyValues) {
  // The last text is a JSON string that itself decodes to null, so it goes through the decoding
  // step and still ends as an empty record.
  for (const char* text : {"{}", "[1,2]", "17", "null", R"("null")"}) {
    const auto state = BuildServiceState(Parsed(text));
    ASSERT_TRUE(state) << text;
    EXPECT_EQ(state->status, "") << text;
    EXPECT_FALSE(state->connected) << text;
    EXPECT_EQ(state->identity.device_system.computer_name, "") << text;
    EXPECT_EQ(state->last_update_ms, 0) << text;
  }
}

// Text, numbers and objects that might pass for true elsewhere leave the flag false.
TEST(PageRecords, OnlyTrueIsTrue) {
  for (const char* connected : {R"("true")", "1", "{}"}) {
    const auto state =
        BuildServiceState(Parsed((std::string(R"({"connected":)") + connected + "}").c_str()));
    ASSERT_TRUE(state);
    EXPECT_FALSE(state->connected) << connected;
  }
  EXPECT_TRUE(BuildServiceState(Parsed(R"({"connected":true})"))->connected);
}

// A record, or a nested record, that arrives as JSON text is decoded first; text that is not
// JSON fails the whole record, so the view keeps what it showed.
TEST(PageRecords, RecordsSentAsTextAreDecodedAndBadTextFails) {
  // Constructing the value directly makes a JSON string that holds the text; Parsed would have
  // made the object and skipped the decoding under test.
  const auto whole = BuildServiceState(OrderedJson(R"({"status":"connected"})"));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, "connected");

  const auto nested = BuildServiceState(Parsed(
      R"({"identity":"{\"device_platform\":\"Windows\",\"device_system\":{\"os\":\"10\"}}"})"));
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->identity.device_platform, "Windows");
  EXPECT_EQ(nested->identity.device_system.os, "10");

  EXPECT_FALSE(BuildServiceState(OrderedJson("not json")));
  EXPECT_FALSE(BuildServiceState(Parsed(R"({"identity":"not json"})")));
  // Bad text two levels down still fails the outermost record; no half-filled one comes back.
  EXPECT_FALSE(BuildServiceState(Parsed(R"({"identity":{"device_system":"{"}})")));
  EXPECT_FALSE(BuildServiceState(Parsed(R"({"update":"x"})")));
  // A nested record that is null or not an object is empty, not a failure.
  EXPECT_TRUE(BuildServiceState(Parsed(R"({"identity":null,"update":7})")));
}

TEST(PageRecords, AListOfEntriesIsNullOrAList) {
  const auto none = BuildEntries(OrderedJson(nullptr));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  const auto two = BuildEntries(Parsed(R"([{"seq":1,"message":"a"},"{\"seq\":2}"])"));
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].message, "a");
  EXPECT_EQ((*two)[1].seq, 2);

  EXPECT_FALSE(BuildEntries(Parsed(R"({"seq":1})")));
  // One bad element fails the whole list, and the good entry before it is not returned.
  EXPECT_FALSE(BuildEntries(Parsed(R"([{"seq":1},"{bad"])")));
}

// Plain digits are used from 0.000001 to just below 1e21, and an exponent outside that range. The
// odd integer above 2^53 has no double of its own, so the literal is already rounded to the even
// one below.
TEST(PageRecords, NumberTextIsThePagesNumberText) {
  struct Case {
    double value;
    const char* text;
  } const cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {7, "7"},
      {-7, "-7"},
      {0.1, "0.1"},
      {123.456, "123.456"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e21, "1.5e+21"},
      {0.000001, "0.000001"},
      {1.5e-7, "1.5e-7"},
      {1e-7, "1e-7"},
      {-2.5e-10, "-2.5e-10"},
      {9007199254740993.0, "9007199254740992"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
  };
  for (const auto& c : cases) EXPECT_EQ(NumberText(c.value), c.text) << c.text;
}

TEST(PageRecords, CompactJsonEscapesAsThePageDoes) {
  // Control characters below a blank are escaped, with the short form where there is one, while
  // non-ASCII letters and U+007F stay as they are.
  EXPECT_EQ(CompactJson(Parsed(R"({"k":"\"\\\u0001\t","é":"ü\u007f"})")),
            "{\"k\":\"\\\"\\\\\\u0001\\t\",\"é\":\"ü\x7f\"}");
}

}  // namespace
}  // namespace valdry::shell::views
