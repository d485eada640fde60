// What the logs window shows, with the page's rules (frontend/src/logs.ts, LogsView.tsx): the
// list of log entries in arrival order, at most kMaxEntries, each seq once; the first GetLogs
// answer replaces the list; a filter that keeps the entries whose message, attrs or level
// holds the filter text, case ignored; the counter; autoscroll; "Clear"; the empty texts.
// Built for a virtual list: RowCount() and Row(i) cost nothing after a filter change or a new
// entry, and no change copies the list. Texts are plain text, to be drawn as they are (no
// markup, no '&' mnemonics).
// Threads: the window's user-interface thread only (the model holds no lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/json.h"
#include "shell/views/local_clock.h"
#include "shell/views/page_records.h"
#include "shell/views/palette.h"

namespace valdry::shell::views {

// The fixed texts of the logs view.
inline constexpr std::string_view kLogsHeading = "Logs";
inline constexpr std::string_view kFilterPlaceholder = "Filter…";
inline constexpr std::string_view kAutoscrollLabel = "autoscroll";
inline constexpr std::string_view kClearLabel = "Clear";
inline constexpr std::string_view kNoMatchesText = "No matches.";
inline constexpr std::string_view kWaitingText = "Waiting for log entries…";

// One shown line. The views point into the model: valid until its next change.
struct LogRow {
  std::string_view time;     // HH:MM:SS.mmm on the local clock, in kLogTime
  std::string_view level;    // in `level_colour`, a column 3rem wide
  Colour level_colour;       // ERROR, WARN, INFO, DEBUG, or any other level
  std::string_view message;  // in kLogMessage, wrapping at any character
  std::string_view attrs;    // in kLogAttrs after one blank; nothing (no blank) when empty
  double seq;
  // The entry's arrival number: unique among the entries the model ever listed (seqs may
  // repeat in the first answer), rising in list order, without gaps between listed entries.
  std::uint64_t key;
};

// What a change asks of the window.
struct LogsUpdate {
  bool rows_changed = false;      // rows or counter may differ: set the row count, redraw
  bool scroll_to_bottom = false;  // bring the last row into view at once
  friend bool operator==(const LogsUpdate&, const LogsUpdate&) = default;
};

// The colour of a level text.
Colour LevelColour(std::string_view level);

class LogsViewModel {
 public:
  static constexpr std::size_t kMaxEntries = 1000;

  explicit LogsViewModel(UtcOffset utc_offset = MachineUtcOffset);

  // The answer of the one GetLogs call the window makes when it opens: the list becomes
  // exactly the answer (null: empty), whatever arrived before, neither cut nor checked for
  // repeats. An answer that is not a list of records changes nothing.
  LogsUpdate OnLogsAnswer(const OrderedJson& answer);
  // An event; only "log" concerns this view. A seq already listed changes nothing; otherwise
  // the entry is appended and the oldest dropped beyond kMaxEntries.
  LogsUpdate OnEvent(std::string_view event, const OrderedJson& payload);
  // The filter text as typed (nothing trimmed). Never scrolls.
  LogsUpdate SetFilter(std::string_view filter);
  // The autoscroll switch; turning it on scrolls to the bottom.
  LogsUpdate SetAutoscroll(bool on);
  // Empties the list; later entries fill it anew.
  LogsUpdate Clear();

  // The shown rows: all entries, or those the filter keeps, in list order.
  std::size_t RowCount() const;
  LogRow Row(std::size_t index) const;  // index < RowCount()
  // Entries in the list, shown or not.
  std::size_t EntryCount() const { return lines_.size(); }
  // "shown/listed", e.g. "12/200".
  std::string CounterText() const;
  // The line shown instead of rows when none is shown; empty while rows are shown.
  std::string_view EmptyText() const;
  const std::string& Filter() const { return filter_; }
  // The key of the oldest listed entry (the next key while the list is empty).
  std::uint64_t FirstKey() const { return lines_.empty() ? next_number_ : lines_.front().number; }
  // Changes with every change of the shown rows other than arrivals and the oldest entries
  // dropping out (the answer, "Clear", a new filter), so that a view that follows the rows
  // knows when to place them all again.
  std::uint64_t Generation() const { return generation_; }
  bool Autoscroll() const { return autoscroll_; }

 private:
  struct Line {
    EntryRecord entry;
    std::string time;
    std::string attrs_lower;
    std::string message_lower;
    std::string level_lower;
    std::uint64_t number = 0;  // arrival number: its place in lines_ is number - first
  };

  LogsUpdate Changed() const { return {true, autoscroll_}; }
  void Append(EntryRecord entry);
  void DropOldest();
  bool Keeps(const Line& line) const;
  void RebuildShown();
  const Line& LineAt(std::size_t row) const;

  UtcOffset utc_offset_;
  std::deque<Line> lines_;
  std::uint64_t next_number_ = 0;
  // Entries per seq (the answer may repeat one); -0 and 0 are one key, as the page compares.
  std::unordered_map<double, int> seq_counts_;
  std::string filter_;
  std::string filter_lower_;
  std::deque<std::uint64_t> shown_;  // arrival numbers of the kept lines, with a filter only
  bool autoscroll_ = true;
  std::uint64_t generation_ = 0;
};

}  // namespace valdry::shell::views
