#include "shell/views/logs_view_model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace valdry::shell::views {
namespace {

constexpr std::int64_t kHour = 3600 * 1000;

// A log entry as the "log" event and the GetLogs answer carry it.
OrderedJson Entry(double seq, std::string message = "starting", std::string level = "INFO",
                  std::string attrs = "", double time = 0) {
  return OrderedJson{
      {"time", time}, {"level", level}, {"message", message}, {"attrs", attrs}, {"seq", seq}};
}

OrderedJson Entries(double first_seq, int count) {
  OrderedJson list = OrderedJson::array();
  for (int i = 0; i < count; ++i) list.push_back(Entry(first_seq + i));
  return list;
}

// A model on a fixed clock one hour ahead of UTC.
class LogsViewModelTest : public ::testing::Test {
 protected:
  LogsViewModel model_{[](std::int64_t) { return kHour; }};

  void Arrive(double seq, std::string message = "starting") {
    model_.OnEvent("log", Entry(seq, std::move(message)));
  }

  // The seqs of the shown rows, top to bottom.
  std::vector<double> ShownSeqs() const {
    std::vector<double> seqs;
    for (std::size_t i = 0; i < model_.RowCount(); ++i) seqs.push_back(model_.Row(i).seq);
    return seqs;
  }
};

TEST_F(LogsViewModelTest, StartsEmptyWaitingWithAutoscrollOn) {
  EXPECT_EQ(model_.RowCount(), 0u);
  EXPECT_EQ(model_.CounterText(), "0/0");
  EXPECT_EQ(model_.EmptyText(), "Waiting for log entries…");
  EXPECT_TRUE(model_.Autoscroll());
  EXPECT_EQ(model_.Filter(), "");
}

TEST_F(LogsViewModelTest, ARepeatedSeqChangesNothing) {
  Arrive(1, "first");
  Arrive(2);
  EXPECT_EQ(model_.OnEvent("log", Entry(1, "again")), LogsUpdate{});
  EXPECT_EQ(ShownSeqs(), (std::vector<double>{1, 2}));
  EXPECT_EQ(model_.Row(0).message, "first");
  EXPECT_EQ(model_.CounterText(), "2/2");
  // 0 and -0 are one seq, as the page compares them.
  Arrive(0);
  EXPECT_EQ(model_.OnEvent("log", Entry(-0.0)), LogsUpdate{});
}

// The list keeps the last 1000 entries; a seq that fell out may come back, one still listed
// may not.
TEST_F(LogsViewModelTest, TheCapDropsTheOldestAndForgetsItsSeq) {
  for (int seq = 1; seq <= 1000; ++seq) Arrive(seq);
  EXPECT_EQ(model_.CounterText(), "1000/1000");
  Arrive(1001);
  EXPECT_EQ(model_.CounterText(), "1000/1000");
  EXPECT_EQ(model_.Row(0).seq, 2);
  EXPECT_EQ(model_.Row(999).seq, 1001);

  EXPECT_EQ(model_.OnEvent("log", Entry(2)), LogsUpdate{});   // still listed
  EXPECT_TRUE(model_.OnEvent("log", Entry(1)).rows_changed);  // dropped before: new again
  EXPECT_EQ(model_.Row(0).seq, 3);
  EXPECT_EQ(model_.Row(999).seq, 1);
}

// Entries that arrived before the answer are replaced by it; the answer is taken whole, also
// beyond the cap and with repeats, and the next arrival cuts the list back to the cap.
TEST_F(LogsViewModelTest, TheAnswerReplacesTheListExactly) {
  Arrive(500, "before the answer");
  Arrive(9000);
  const LogsUpdate update = model_.OnLogsAnswer(Entries(1, 1200));
  EXPECT_EQ(update, (LogsUpdate{true, true}));
  EXPECT_EQ(model_.CounterText(), "1200/1200");
  EXPECT_EQ(model_.Row(499).message, "starting");

  model_.OnEvent("log", Entry(9000, "after"));
  EXPECT_EQ(model_.CounterText(), "1000/1000");
  EXPECT_EQ(model_.Row(0).seq, 202);
  EXPECT_EQ(model_.Row(999).seq, 9000);
}

TEST_F(LogsViewModelTest, RepeatsInTheAnswerAreKeptAndBlockTheirSeqUntilAllAreGone) {
  OrderedJson answer = OrderedJson::array({Entry(7, "a"), Entry(7, "b")});
  model_.OnLogsAnswer(answer);
  EXPECT_EQ(model_.CounterText(), "2/2");
  EXPECT_EQ(model_.OnEvent("log", Entry(7, "c")), LogsUpdate{});

  for (int seq = 100; seq < 1099; ++seq) Arrive(seq);  // pushes out the first 7 only
  EXPECT_EQ(model_.Row(0).message, "b");
  EXPECT_EQ(model_.OnEvent("log", Entry(7, "c")), LogsUpdate{});
  Arrive(2000);  // pushes out the second 7
  EXPECT_TRUE(model_.OnEvent("log", Entry(7, "c")).rows_changed);
}

TEST_F(LogsViewModelTest, AnAnswerOfNullEmptiesAndAFailedOneChangesNothing) {
  Arrive(1);
  EXPECT_EQ(model_.OnLogsAnswer(OrderedJson{{"seq", 1}}), LogsUpdate{});
  EXPECT_EQ(model_.OnLogsAnswer(OrderedJson("[{")), LogsUpdate{});
  EXPECT_EQ(model_.CounterText(), "1/1");
  EXPECT_TRUE(model_.OnLogsAnswer(OrderedJson(nullptr)).rows_changed);
  EXPECT_EQ(model_.CounterText(), "0/0");
}

// The filter keeps entries whose message, attrs or level holds it, case ignored on both
// sides, blanks counted; the counter says how many of all.
TEST_F(LogsViewModelTest, TheFilterMatchesMessageAttrsAndLevelIgnoringCase) {
  model_.OnLogsAnswer(OrderedJson::array({
      Entry(1, "starting", "INFO", "version=2.0.9"),
      Entry(2, "update check failed", "WARN", "err=\"timeout\""),
      Entry(3, "Warning Lights", "INFO"),
      Entry(4, "received", "INFO", "payload=SWARNA"),
      Entry(5, "action failed", "ERROR", "action=Print err=\"no printer\""),
      Entry(6, "Größe ÄNDERN", "INFO"),
  }));
  struct Case {
    std::string filter;
    std::vector<double> shown;
    std::string counter;
  } const cases[] = {
      {"", {1, 2, 3, 4, 5, 6}, "6/6"},
      {"warn", {2, 3, 4}, "3/6"},
      {"WaRn", {2, 3, 4}, "3/6"},
      {"print", {5}, "1/6"},
      {"failed", {2, 5}, "2/6"},
      {"=\"", {2, 5}, "2/6"},
      {"error", {5}, "1/6"},
      {"größe än", {6}, "1/6"},
      {" lights", {3}, "1/6"},  // the blank counts
      {"lights ", {}, "0/6"},
      {"starting version", {}, "0/6"},  // message and attrs are not joined
  };
  for (const auto& c : cases) {
    const LogsUpdate update = model_.SetFilter(c.filter);
    EXPECT_FALSE(update.scroll_to_bottom) << c.filter;
    EXPECT_EQ(ShownSeqs(), c.shown) << c.filter;
    EXPECT_EQ(model_.CounterText(), c.counter) << c.filter;
  }
}

// With a filter set, arrivals and the cap keep the shown rows right without a new pass.
TEST_F(LogsViewModelTest, AFilteredListFollowsArrivalsAndTheCap) {
  model_.SetFilter("odd");
  for (int seq = 1; seq <= 1000; ++seq) Arrive(seq, seq % 2 ? "odd" : "even");
  EXPECT_EQ(model_.CounterText(), "500/1000");
  Arrive(1001, "even");  // pushes out 1, an odd one
  EXPECT_EQ(model_.CounterText(), "499/1000");
  EXPECT_EQ(model_.Row(0).seq, 3);
  Arrive(1002, "odd");  // pushes out 2, an even one
  EXPECT_EQ(model_.CounterText(), "500/1000");
  EXPECT_EQ(model_.Row(499).seq, 1002);
  model_.SetFilter("");
  EXPECT_EQ(model_.Row(0).seq, 3);
  EXPECT_EQ(model_.RowCount(), 1000u);
}

TEST_F(LogsViewModelTest, TheEmptyTextDependsOnTheFilter) {
  struct Case {
    bool with_entry;
    std::string filter;
    std::string_view shown;
  } const cases[] = {
      {false, "", "Waiting for log entries…"},
      {false, "x", "No matches."},
      {true, "nothing like it", "No matches."},
      {true, "", ""},
      {true, "START", ""},
  };
  for (const auto& c : cases) {
    LogsViewModel model([](std::int64_t) { return 0; });
    if (c.with_entry) model.OnEvent("log", Entry(1));
    model.SetFilter(c.filter);
    EXPECT_EQ(model.EmptyText(), c.shown) << c.with_entry << " " << c.filter;
  }
}

TEST_F(LogsViewModelTest, ClearEmptiesTheListAndLaterEntriesFillItAnew) {
  model_.OnLogsAnswer(Entries(1, 3));
  EXPECT_EQ(model_.Clear(), (LogsUpdate{true, true}));
  EXPECT_EQ(model_.CounterText(), "0/0");
  EXPECT_EQ(model_.EmptyText(), "Waiting for log entries…");
  Arrive(4);
  EXPECT_EQ(ShownSeqs(), (std::vector<double>{4}));
}

// The list scrolls to the bottom when it changes or the switch is turned on, and only while
// the switch is on; a filter change or a dropped repeat never scrolls.
TEST_F(LogsViewModelTest, AutoscrollFollowsThePagesRules) {
  Arrive(1);
  EXPECT_EQ(model_.OnEvent("log", Entry(2)), (LogsUpdate{true, true}));
  EXPECT_EQ(model_.OnEvent("log", Entry(2)), (LogsUpdate{false, false}));
  EXPECT_EQ(model_.SetFilter("s"), (LogsUpdate{true, false}));
  EXPECT_EQ(model_.SetFilter("s"), (LogsUpdate{false, false}));
  EXPECT_EQ(model_.SetAutoscroll(true), (LogsUpdate{false, false}));  // already on

  EXPECT_EQ(model_.SetAutoscroll(false), (LogsUpdate{false, false}));
  EXPECT_EQ(model_.OnEvent("log", Entry(3)), (LogsUpdate{true, false}));
  EXPECT_EQ(model_.OnLogsAnswer(Entries(1, 2)), (LogsUpdate{true, false}));
  EXPECT_EQ(model_.Clear(), (LogsUpdate{true, false}));
  EXPECT_EQ(model_.SetAutoscroll(true), (LogsUpdate{false, true}));
  EXPECT_EQ(model_.OnEvent("log", Entry(4)), (LogsUpdate{true, true}));
}

TEST_F(LogsViewModelTest, OtherEventsAndEntriesThatAreNoRecordChangeNothing) {
  EXPECT_EQ(model_.OnEvent("state", Entry(1)), LogsUpdate{});
  EXPECT_EQ(model_.OnEvent("log", OrderedJson("{broken")), LogsUpdate{});
  EXPECT_EQ(model_.CounterText(), "0/0");
  // A payload that is no object is an empty entry, with seq 0.
  EXPECT_TRUE(model_.OnEvent("log", OrderedJson(17)).rows_changed);
  EXPECT_EQ(model_.Row(0).seq, 0);
  EXPECT_EQ(model_.Row(0).time, "01:00:00.000");
}

TEST_F(LogsViewModelTest, ARowCarriesItsTextsAndLevelColour) {
  struct Case {
    std::string level;
    Colour colour;
  } const cases[] = {
      {"ERROR", Colour::kLevelError}, {"WARN", Colour::kLevelWarn},  {"INFO", Colour::kLevelInfo},
      {"DEBUG", Colour::kLevelDebug}, {"warn", Colour::kLevelOther}, {"TRACE", Colour::kLevelOther},
      {"", Colour::kLevelOther},
  };
  double seq = 0;
  for (const auto& c : cases) {
    model_.OnEvent("log", Entry(++seq, "<b>x</b>", c.level, "k=v", 1700000000123.9));
    const LogRow row = model_.Row(model_.RowCount() - 1);
    EXPECT_EQ(row.level, c.level);
    EXPECT_EQ(row.level_colour, c.colour) << c.level;
    EXPECT_EQ(row.message, "<b>x</b>");
    EXPECT_EQ(row.attrs, "k=v");
    EXPECT_EQ(row.time, "23:13:20.123");  // 22:13:20.123 UTC, an hour ahead
  }
  model_.OnEvent("log", Entry(++seq, "m", "INFO", ""));
  EXPECT_EQ(model_.Row(model_.RowCount() - 1).attrs, "");
}

TEST(LocalTimeText, WritesTheLocalClockAsThePageDoes) {
  struct Case {
    double time;
    std::int64_t offset;
    const char* text;
  } const cases[] = {
      {0, 0, "00:00:00.000"},
      {0, -5 * kHour, "19:00:00.000"},
      {0, 5 * kHour + 30 * 60000, "05:30:00.000"},
      {1700000000123, 0, "22:13:20.123"},
      {1700000000123.999, 0, "22:13:20.123"},
      {-1, 0, "23:59:59.999"},
      {-1.5, 0, "23:59:59.999"},
      {86399999, kHour, "00:59:59.999"},
      {8.64e15, 0, "00:00:00.000"},
      {8.64e15 + 1, -kHour, "23:00:00.000"},  // beyond the range: the epoch
      {std::nan(""), 0, "00:00:00.000"},
  };
  for (const auto& c : cases) {
    const auto offset = c.offset;
    EXPECT_EQ(LocalTimeText(c.time, [offset](std::int64_t) { return offset; }), c.text) << c.time;
  }
}

// The offset is asked for each entry's own instant (summer time differs from winter time).
TEST(LocalTimeText, AsksTheOffsetAtTheEntrysInstant) {
  const UtcOffset summer_after_1000 = [](std::int64_t utc) {
    return utc >= 1000 ? 2 * kHour : kHour;
  };
  EXPECT_EQ(LocalTimeText(999, summer_after_1000), "01:00:00.999");
  EXPECT_EQ(LocalTimeText(1000, summer_after_1000), "02:00:01.000");
}

TEST(LocalTimeText, TheMachinesClockGivesAWellFormedTime) {
  const std::string text = LocalTimeText(1700000000123, MachineUtcOffset);
  ASSERT_EQ(text.size(), 12u);
  EXPECT_EQ(text.substr(8), ".123");
  EXPECT_EQ(text.substr(5, 3), ":20");  // every zone's offset is whole minutes here
}

}  // namespace
}  // namespace valdry::shell::views
