/*
 * Breaks log text into lines and stacks the resulting rows, with a fake measurer in place of a
 * font so that heights can be worked out by hand. The wrapping and text tests call their functions
 * directly. The layout tests send entries to a real view model and then call Sync, which hands the
 * model and the measurer to the layout. After Sync they read back heights, tops and Measured(), a
 * running count that shows whether earlier measurements were reused.
 */
#include "shell/views/log_layout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace valdry::shell::views {
namespace {

// Every character 10 pixels wide; the second half of a surrogate pair and combining marks add
// nothing, as a font draws them.
class FixedMeasure : public TextMeasure {
 public:
  // Writes the running right edge after each UTF-16 unit, not the unit's own width, by index, so
  // the caller must size ends to the text first. An "a", a surrogate pair and a "b" give 10, 20,
  // 20, 30.
  void Extents(std::u16string_view text, std::vector<int>& ends) override {
    int x = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char16_t c = text[i];
      if (!((c >= 0xDC00 && c <= 0xDFFF) || (c >= 0x0300 && c <= 0x036F))) x += 10;
      ends[i] = x;
    }
    ++calls;
  }
  int calls = 0;
};

// Returns the index at which each line starts, counted in UTF-16 units, so a surrogate pair moves
// the next start by two.
std::vector<std::size_t> Wrap(std::u16string_view text, int width) {
  FixedMeasure measure;
  std::vector<int> ends(text.size());
  measure.Extents(text, ends);
  return WrapAnywhere(text, ends, width);
}

// With "abcdefg" at 25 pixels, two characters reach 20 and a third would reach 30, hence a start
// at every second index. In "ab  cd" at 20 the blanks end at 30 and 40, yet stay on the first
// line, so the next one starts at 4. A line takes at least one whole character even if that is too
// wide.
TEST(WrapAnywhere, BreaksAfterTheLastCharacterThatFitsKeepingCharactersWhole) {
  struct Case {
    const char* name;
    std::u16string text;
    int width;
    std::vector<std::size_t> starts;
  } const cases[] = {
      {"empty: one line", u"", 100, {0}},
      {"fits exactly", u"abc", 30, {0}},
      {"inside words, at any character", u"abcdefg", 25, {0, 2, 4, 6}},
      {"nothing fits: one character a line", u"abc", 5, {0, 1, 2}},
      {"blanks hang at the line's end", u"ab  cd", 20, {0, 4}},
      {"a surrogate pair stays whole", u"a\U0001F600b", 15, {0, 1, 3}},
      {"a combining mark stays with its letter", u"ae\u0301b", 20, {0, 3}},
      {"a pair that alone is too wide takes its line", u"\U0001F600\U0001F600", 5, {0, 2}},
  };
  for (const auto& c : cases) EXPECT_EQ(Wrap(c.text, c.width), c.starts) << c.name;
}

// The blank depends on the attributes alone: it is there even after an empty message, and absent
// without attributes. The message length counts converted UTF-16 units, so "Grüße" is 5 although
// it has 7 bytes, and a bad byte counts as one replacement character.
TEST(RowTextOf, MessageThenOneBlankAndTheAttributes) {
  struct Case {
    const char* message;
    const char* attrs;
    std::u16string text;
    std::size_t message_length;
  } const cases[] = {
      {"starting", "", u"starting", 8}, {"starting", "version=2.0.9", u"starting version=2.0.9", 8},
      {"", "a=1", u" a=1", 0},          {"Grüße", "k=😀", u"Grüße k=\U0001F600", 5},
      {"a\xFF", "", u"a\uFFFD", 2},
  };
  for (const auto& c : cases) {
    const RowText row = RowTextOf(c.message, c.attrs);
    EXPECT_EQ(row.text, c.text) << c.message;
    EXPECT_EQ(row.message_length, c.message_length) << c.message;
  }
}

OrderedJson Entry(double seq, const std::string& message, const std::string& level = "INFO") {
  return OrderedJson{
      {"time", 0}, {"level", level}, {"message", message}, {"attrs", ""}, {"seq", seq}};
}

// One model, measurer and layout live through a whole test, so Measured() adds up over its
// arrivals. The 6 and 8 are the space above the first row and below the last.
class LogListLayoutTest : public ::testing::Test {
 protected:
  // 100 pixels: ten characters a line; lines 17 pixels, 2 above each row.
  LogListLayoutTest() : layout_(LogListMetrics{17, 2, 6, 8, 100}) {}

  // Syncs after each single entry, so the layout meets arrivals one by one. A message of n
  // characters takes n / 10 lines, rounded up, and at least one.
  void Arrive(double seq, std::size_t length, const std::string& level = "INFO") {
    model_.OnEvent("log", Entry(seq, std::string(length, 'x'), level));
    layout_.Sync(model_, measure_);
  }

  LogsViewModel model_{[](std::int64_t) { return 0; }};
  FixedMeasure measure_;
  LogListLayout layout_;
};

TEST_F(LogListLayoutTest, RowsAreAsTallAsTheirWrappedLinesAndFollowEachOther) {
  Arrive(1, 5);   // one line
  Arrive(2, 25);  // three lines
  Arrive(3, 0);   // an empty message: one line
  ASSERT_EQ(layout_.RowCount(), 3u);
  EXPECT_EQ(layout_.RowHeight(0), 2 + 17);
  EXPECT_EQ(layout_.RowHeight(1), 2 + 3 * 17);
  EXPECT_EQ(layout_.RowHeight(2), 2 + 17);
  EXPECT_EQ(layout_.RowTop(0), 6);
  EXPECT_EQ(layout_.RowTop(1), 6 + 19);
  EXPECT_EQ(layout_.RowTop(2), 6 + 19 + 53);
  EXPECT_EQ(layout_.ContentHeight(), 6 + 19 + 53 + 19 + 8);
  // Positions find their rows: above the first, inside each, below the last.
  EXPECT_EQ(layout_.RowAt(0), 0u);
  // A row covers its top pixel up to, but not including, the next row's top: 25 is the first pixel
  // of row 1, 77 its last, and 78 belongs to row 2. Below the last row the answer is the row
  // count, which is no valid index.
  EXPECT_EQ(layout_.RowAt(6 + 19), 1u);
  EXPECT_EQ(layout_.RowAt(6 + 19 + 52), 1u);
  EXPECT_EQ(layout_.RowAt(6 + 19 + 53), 2u);
  EXPECT_EQ(layout_.RowAt(10000), 3u);
}

TEST_F(LogListLayoutTest, AnArrivalMeasuresOneRowAndTheCapDropsWithoutMeasuring) {
  for (int seq = 1; seq <= 1000; ++seq) Arrive(seq, 15);
  EXPECT_EQ(layout_.Measured(), 1000u);
  const int height = layout_.ContentHeight();
  // A row of 36 pixels leaves and one of 70 comes, so the content grows by 34, and the remaining
  // rows move up to start at 6 again.
  Arrive(1001, 35);  // four lines; the oldest (two lines) drops out
  EXPECT_EQ(layout_.Measured(), 1001u);
  EXPECT_EQ(layout_.RowCount(), 1000u);
  EXPECT_EQ(layout_.ContentHeight(), height - (2 + 2 * 17) + (2 + 4 * 17));
  EXPECT_EQ(layout_.RowTop(0), 6);
  Arrive(500, 35);  // a repeat: nothing changes
  EXPECT_EQ(layout_.Measured(), 1001u);
  EXPECT_EQ(layout_.RowCount(), 1000u);
}

TEST_F(LogListLayoutTest, AFilterPlacesTheShownRowsAgainWithoutMeasuring) {
  Arrive(1, 5, "WARN");
  Arrive(2, 25, "INFO");
  Arrive(3, 15, "WARN");
  const auto measured = layout_.Measured();
  model_.SetFilter("warn");
  layout_.Sync(model_, measure_);
  EXPECT_EQ(layout_.Measured(), measured);
  // The second shown row is now entry 3, with two lines, placed right below entry 1 as if entry 2
  // took no space.
  ASSERT_EQ(layout_.RowCount(), 2u);
  EXPECT_EQ(layout_.RowHeight(1), 2 + 2 * 17);
  EXPECT_EQ(layout_.RowTop(1), 6 + 19);
  model_.SetFilter("");
  layout_.Sync(model_, measure_);
  EXPECT_EQ(layout_.Measured(), measured);
  EXPECT_EQ(layout_.RowCount(), 3u);
}

TEST_F(LogListLayoutTest, ANewWidthMeasuresEveryRowAgain) {
  Arrive(1, 25);
  Arrive(2, 5);
  layout_.SetMetrics(LogListMetrics{17, 2, 6, 8, 50});
  layout_.Sync(model_, measure_);
  // Two measurements on arrival and two for the new width: at five characters a line, the 25
  // characters need five lines instead of three.
  EXPECT_EQ(layout_.Measured(), 4u);
  EXPECT_EQ(layout_.RowHeight(0), 2 + 5 * 17);
  EXPECT_EQ(layout_.RowHeight(1), 2 + 17);
}

TEST_F(LogListLayoutTest, ClearAndTheAnswerStartAfresh) {
  Arrive(1, 25);
  model_.Clear();
  layout_.Sync(model_, measure_);
  EXPECT_EQ(layout_.RowCount(), 0u);
  EXPECT_EQ(layout_.ContentHeight(), 6 + 8);
  // The seq is the same as before the clear but the text is shorter; a height kept from the old
  // entry would give 53 instead of 19.
  Arrive(1, 5);
  EXPECT_EQ(layout_.RowCount(), 1u);
  EXPECT_EQ(layout_.RowHeight(0), 19);
  // Both entries carry seq 7 yet differ in height, so a row's height cannot be looked up by seq
  // alone.
  OrderedJson answer = OrderedJson::array({Entry(7, std::string(15, 'x')), Entry(7, "")});
  model_.OnLogsAnswer(answer);
  layout_.Sync(model_, measure_);
  ASSERT_EQ(layout_.RowCount(), 2u);
  EXPECT_EQ(layout_.RowHeight(0), 2 + 2 * 17);
  EXPECT_EQ(layout_.RowHeight(1), 19);
}

}  // namespace
}  // namespace valdry::shell::views
