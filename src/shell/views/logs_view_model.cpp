/*
 * Turns the service's log answer and log events into the rows of a list, with a case-insensitive
 * filter over message, attributes and level. Both inputs pass through Append, which numbers lines
 * consecutively; under a filter only the numbers of matching lines are kept, and LineAt finds each
 * line from its number. A new answer, a changed filter or a clear raises the generation, while
 * arrivals and drops leave it alone, so that a layout can extend its rows instead of placing them
 * afresh.
 */
#include "shell/views/logs_view_model.h"

#include <utility>

#include "shell/page_contract.h"
#include "shell/views/lower_case.h"

namespace valdry::shell::views {
Colour LevelColour(std::string_view level) {
  if (level == "ERROR") return Colour::kLevelError;
  if (level == "WARN") return Colour::kLevelWarn;
  if (level == "INFO") return Colour::kLevelInfo;
  if (level == "DEBUG") return Colour::kLevelDebug;
  return Colour::kLevelOther;
}

LogsViewModel::LogsViewModel(UtcOffset utc_offset) : utc_offset_(std::move(utc_offset)) {}

LogsUpdate LogsViewModel::OnLogsAnswer(const OrderedJson& answer) {
  auto entries = BuildEntries(answer);
  if (!entries) return {};
  lines_.clear();
  seq_counts_.clear();
  shown_.clear();
  ++generation_;
  for (auto& entry : *entries) Append(std::move(entry));
  return Changed();
}

LogsUpdate LogsViewModel::OnEvent(std::string_view event, const OrderedJson& payload) {
  if (event != page_event::kLog) return {};
  auto entry = BuildEntry(payload);
  if (!entry) return {};
  // An entry that came with the answer may arrive again as an event; while its seq is listed, the
  // repeat is ignored.
  if (seq_counts_.contains(entry->seq)) return {};
  Append(std::move(*entry));
  while (lines_.size() > kMaxEntries) DropOldest();
  return Changed();
}

LogsUpdate LogsViewModel::SetFilter(std::string_view filter) {
  if (filter == filter_) return {};
  filter_ = std::string(filter);
  filter_lower_ = LowerCase(filter_);
  ++generation_;
  RebuildShown();
  return {true, false};
}

LogsUpdate LogsViewModel::SetAutoscroll(bool on) {
  const bool turned_on = on && !autoscroll_;
  autoscroll_ = on;
  return {false, turned_on};
}

// Numbering carries on from next_number_, so a row key from before the clear is not used again.
LogsUpdate LogsViewModel::Clear() {
  ++generation_;
  lines_.clear();
  seq_counts_.clear();
  shown_.clear();
  return Changed();
}

std::size_t LogsViewModel::RowCount() const {
  return filter_.empty() ? lines_.size() : shown_.size();
}

LogRow LogsViewModel::Row(std::size_t index) const {
  const Line& line = LineAt(index);
  return {line.time,          line.entry.level, LevelColour(line.entry.level),
          line.entry.message, line.entry.attrs, line.entry.seq,
          line.number};
}

std::string LogsViewModel::CounterText() const {
  return std::to_string(RowCount()) + "/" + std::to_string(lines_.size());
}

std::string_view LogsViewModel::EmptyText() const {
  if (RowCount() > 0) return {};
  return filter_.empty() ? kWaitingText : kNoMatchesText;
}

void LogsViewModel::Append(EntryRecord entry) {
  Line line;
  line.time = LocalTimeText(entry.time, utc_offset_);
  line.message_lower = LowerCase(entry.message);
  line.attrs_lower = LowerCase(entry.attrs);
  line.level_lower = LowerCase(entry.level);
  line.number = next_number_++;
  // Counted, since an answer's entries are not checked for repeats: a seq listed twice counts 2,
  // and dropping one still leaves it known.
  ++seq_counts_[entry.seq];
  line.entry = std::move(entry);
  if (!filter_.empty() && Keeps(line)) shown_.push_back(line.number);
  lines_.push_back(std::move(line));
}

void LogsViewModel::DropOldest() {
  const Line& oldest = lines_.front();
  // Numbers in shown_ ascend, so the oldest line can only be at its front. This precedes
  // lines_.pop_front(), which ends the reference.
  if (!shown_.empty() && shown_.front() == oldest.number) shown_.pop_front();
  const auto count = seq_counts_.find(oldest.entry.seq);
  if (count != seq_counts_.end() && --count->second == 0) seq_counts_.erase(count);
  lines_.pop_front();
}

bool LogsViewModel::Keeps(const Line& line) const {
  return line.message_lower.find(filter_lower_) != std::string::npos ||
         line.attrs_lower.find(filter_lower_) != std::string::npos ||
         line.level_lower.find(filter_lower_) != std::string::npos;
}

void LogsViewModel::RebuildShown() {
  shown_.clear();
  if (filter_.empty()) return;
  for (const Line& line : lines_) {
    if (Keeps(line)) shown_.push_back(line.number);
  }
}

const LogsViewModel::Line& LogsViewModel::LineAt(std::size_t row) const {
  if (filter_.empty()) return lines_[row];
  // Numbers in lines_ have no gaps: with 40 at the front, a shown 43 is lines_[3].
  return lines_[static_cast<std::size_t>(shown_[row] - lines_.front().number)];
}

}  // namespace valdry::shell::views
