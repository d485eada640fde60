#include "shell/views/log_layout.h"

#include <algorithm>

#include "common/text.h"

namespace valdry::shell::views {
namespace {

// UTF-8 to UTF-16; bytes that are not valid UTF-8 become U+FFFD each.
void AppendUtf16(std::string_view text, std::u16string& out) {
  for (std::size_t at = 0; at < text.size();) {
    char32_t cp = 0;
    const std::size_t length = DecodeUtf8(text, at, cp);
    if (length == 0) {
      out += u'\xFFFD';
      ++at;
      continue;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
    at += length;
  }
}

// A line may not start at this code unit: the second half of a surrogate pair, a combining
// mark, a joiner or a variation selector belongs to the character before it.
bool Continues(char16_t c) {
  return (c >= 0xDC00 && c <= 0xDFFF) || (c >= 0x0300 && c <= 0x036F) ||
         (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
         (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE20 && c <= 0xFE2F) ||
         (c >= 0xFE00 && c <= 0xFE0F) || c == 0x200D;
}

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t' || c == 0x3000; }

}  // namespace

RowText RowTextOf(std::string_view message, std::string_view attrs) {
  RowText row;
  AppendUtf16(message, row.text);
  row.message_length = row.text.size();
  if (!attrs.empty()) {
    row.text += u' ';
    AppendUtf16(attrs, row.text);
  }
  return row;
}

std::vector<std::size_t> WrapAnywhere(std::u16string_view text, const std::vector<int>& ends,
                                      int width) {
  std::vector<std::size_t> starts{0};
  const std::size_t n = text.size();
  std::size_t start = 0;
  while (start < n) {
    const int origin = start > 0 ? ends[start - 1] : 0;
    // The first code unit that does not fit on the line: everything before it does.
    const auto over =
        std::upper_bound(ends.begin() + static_cast<std::ptrdiff_t>(start),
                         ends.begin() + static_cast<std::ptrdiff_t>(n), origin + width);
    std::size_t next = static_cast<std::size_t>(over - ends.begin());
    if (next >= n) break;
    while (next > start && Continues(text[next])) --next;  // keep characters whole
    if (next == start) {  // not even one character fits: it takes the line alone
      next = start + 1;
      while (next < n && Continues(text[next])) ++next;
    }
    while (next < n && IsBlank(text[next])) ++next;  // blanks hang at the line's end
    if (next >= n) break;
    starts.push_back(next);
    start = next;
  }
  return starts;
}

void LogListLayout::SetMetrics(const LogListMetrics& metrics) {
  if (metrics.line_height == metrics_.line_height && metrics.row_gap == metrics_.row_gap &&
      metrics.padding_top == metrics_.padding_top &&
      metrics.padding_bottom == metrics_.padding_bottom &&
      metrics.text_width == metrics_.text_width) {
    return;
  }
  metrics_ = metrics;
  std::fill(heights_.begin(), heights_.end(), -1);
  generation_ = ~std::uint64_t{0};  // places again at the next Sync
}

int LogListLayout::HeightOf(const LogRow& row, TextMeasure& measure) {
  const RowText text = RowTextOf(row.message, row.attrs);
  ends_.resize(text.text.size());
  if (!text.text.empty()) measure.Extents(text.text, ends_);
  const std::size_t lines = WrapAnywhere(text.text, ends_, metrics_.text_width).size();
  ++measured_;
  return metrics_.row_gap + static_cast<int>(lines) * metrics_.line_height;
}

void LogListLayout::Sync(const LogsViewModel& model, TextMeasure& measure) {
  // The listed entries' keys run from FirstKey() without gaps: heights of dropped entries go.
  const std::uint64_t first = model.FirstKey();
  if (first < heights_base_ || first > heights_base_ + heights_.size()) {
    heights_.clear();
    heights_base_ = first;
  }
  while (heights_base_ < first) {
    heights_.pop_front();
    ++heights_base_;
  }
  if (model.Generation() != generation_) {
    Rebuild(model, measure);
    return;
  }
  // Only arrivals and drops of the oldest since the last Sync: drop rows that are gone from
  // the front, then place the new ones at the end.
  const std::size_t count = model.RowCount();
  const std::uint64_t first_shown = count > 0 ? model.Row(0).key : ~std::uint64_t{0};
  while (!keys_.empty() && keys_.front() < first_shown) {
    keys_.pop_front();
    tops_.pop_front();
  }
  for (std::size_t row = keys_.size(); row < count; ++row) {
    const LogRow shown = model.Row(row);
    const std::size_t slot = static_cast<std::size_t>(shown.key - heights_base_);
    if (slot >= heights_.size()) heights_.resize(slot + 1, -1);
    if (heights_[slot] < 0) heights_[slot] = HeightOf(shown, measure);
    keys_.push_back(shown.key);
    tops_.push_back(end_);
    end_ += heights_[slot];
  }
}

void LogListLayout::Rebuild(const LogsViewModel& model, TextMeasure& measure) {
  keys_.clear();
  tops_.clear();
  end_ = 0;
  generation_ = model.Generation();
  const std::size_t count = model.RowCount();
  for (std::size_t row = 0; row < count; ++row) {
    const LogRow shown = model.Row(row);
    const std::size_t slot = static_cast<std::size_t>(shown.key - heights_base_);
    if (slot >= heights_.size()) heights_.resize(slot + 1, -1);
    if (heights_[slot] < 0) heights_[slot] = HeightOf(shown, measure);
    keys_.push_back(shown.key);
    tops_.push_back(end_);
    end_ += heights_[slot];
  }
}

int LogListLayout::RowTop(std::size_t row) const {
  return metrics_.padding_top + static_cast<int>(tops_[row] - tops_.front());
}

int LogListLayout::RowHeight(std::size_t row) const {
  const std::int64_t next = row + 1 < tops_.size() ? tops_[row + 1] : end_;
  return static_cast<int>(next - tops_[row]);
}

int LogListLayout::ContentHeight() const {
  const std::int64_t rows = tops_.empty() ? 0 : end_ - tops_.front();
  return metrics_.padding_top + static_cast<int>(rows) + metrics_.padding_bottom;
}

std::size_t LogListLayout::RowAt(int y) const {
  if (tops_.empty()) return 0;
  const std::int64_t at = tops_.front() + (y - metrics_.padding_top);
  if (at >= end_) return tops_.size();
  const auto after = std::upper_bound(tops_.begin(), tops_.end(), at);
  return after == tops_.begin() ? 0 : static_cast<std::size_t>(after - tops_.begin()) - 1;
}

}  // namespace valdry::shell::views
