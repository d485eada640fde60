// How the logs list lays out its lines, as the page does: the message (and, after one blank,
// the attributes) wraps at any character when it is too long for the line, so a row is as many
// lines tall as its text needs at the list's width. Row heights are measured once for the
// current width and kept: an arriving entry measures one row, dropping the oldest costs
// nothing, scrolling measures nothing but the rows it draws, and a change of width measures
// again. Text widths come from a TextMeasure, so that the layout is plain logic: the Windows
// list measures with GDI, the tests and the benchmark with a stand-in.
// Threads: the window's user-interface thread only (no lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "shell/views/logs_view_model.h"

namespace valdry::shell::views {

// Measures text in the list's font.
class TextMeasure {
 public:
  virtual ~TextMeasure() = default;
  // Sets `ends[i]` to the width, in pixels, from the start of `text` to the end of its code
  // unit i (UTF-16), for every code unit; the widths never decrease.
  virtual void Extents(std::u16string_view text, std::vector<int>& ends) = 0;
};

// A row's wrapping text: the message, then one blank and the attributes when there are any.
struct RowText {
  std::u16string text;
  std::size_t message_length = 0;  // code units of the message; the rest is the attributes
};
RowText RowTextOf(std::string_view message, std::string_view attrs);

// Where the lines of a text start (indices of code units; the first is 0), the text's code
// units ending at `ends` (TextMeasure::Extents) and each line at most `width` pixels wide:
// each line takes as many characters as fit, at least one; a line never breaks inside a
// surrogate pair or before a combining mark; blanks at a line's end stay on it (they may run
// past the width, as on the page). An empty text is one line.
std::vector<std::size_t> WrapAnywhere(std::u16string_view text, const std::vector<int>& ends,
                                      int width);

// The list's measures in pixels at its DPI.
struct LogListMetrics {
  int line_height = 17;  // one line of 12px text at line height 1.375
  int row_gap = 2;       // above each row
  int padding_top = 6;   // above the first row's gap
  int padding_bottom = 8;
  int text_width = 600;  // what the message and attributes wrap in
};

class LogListLayout {
 public:
  explicit LogListLayout(LogListMetrics metrics = {}) : metrics_(metrics) {}

  // New measures (a change of width or DPI): every row is measured again at the next Sync.
  void SetMetrics(const LogListMetrics& metrics);
  const LogListMetrics& Metrics() const { return metrics_; }

  // Brings the layout in line with the rows `model` shows, measuring only rows not measured
  // at the current measures.
  void Sync(const LogsViewModel& model, TextMeasure& measure);

  // The shown rows' places, in pixels from the top of the list's content, as of the last Sync.
  std::size_t RowCount() const { return keys_.size(); }
  int RowTop(std::size_t row) const;  // where the row's gap starts
  int RowHeight(std::size_t row) const;
  int ContentHeight() const;
  // The row at `y` (a content position); RowCount() below the last row, 0 above the first.
  std::size_t RowAt(int y) const;

  // Rows measured since the layout was made (tests and the benchmark count them).
  std::uint64_t Measured() const { return measured_; }

 private:
  int HeightOf(const LogRow& row, TextMeasure& measure);
  void Rebuild(const LogsViewModel& model, TextMeasure& measure);

  LogListMetrics metrics_;
  // Heights of listed entries by key (the first at heights_base_); -1: not measured.
  std::deque<int> heights_;
  std::uint64_t heights_base_ = 0;
  // The shown rows: their keys and tops (running sums; the first row's top is the origin).
  std::deque<std::uint64_t> keys_;
  std::deque<std::int64_t> tops_;
  std::int64_t end_ = 0;  // the running sum after the last row
  std::uint64_t generation_ = ~std::uint64_t{0};
  std::vector<int> ends_;  // scratch for measuring
  std::uint64_t measured_ = 0;
};

}  // namespace valdry::shell::views
