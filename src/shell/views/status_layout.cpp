#include "shell/views/status_layout.h"

#include <algorithm>
#include <cmath>

namespace valdry::shell::views {
namespace {

// The page's measures, in device-independent pixels.
constexpr double kPadding = 16, kGap = 12;  // the view's padding, between the blocks
constexpr double kCardPadding = 24;
constexpr double kHeaderRow = 22;  // the title row: the badge is its tallest
constexpr double kHeaderBottom = 12;
constexpr double kDescriptionGap = 6, kLine14 = 20;  // 0.875rem text: 1.25rem lines
constexpr double kClaimTitle = 24, kTightBottom = 8;
constexpr double kCodeBlock = 16 + 36 + 16;  // 1rem padding around a 2.25rem line
constexpr double kSystemLine = 16, kSystemLineGap = 4;
constexpr double kButtonHeight = 36;

// Lays out top to bottom in device-independent pixels, each edge rounded to pixels on its own,
// so that parts that touch in the page's measures touch in pixels too.
class Column {
 public:
  Column(unsigned dpi, double left, double right) : dpi_(dpi), left_(left), right_(right) {}

  double y = 0;

  // A block of `height` at the current place across [left, right] inset by `inset`; moves on.
  Rect Take(double height, double inset = 0) {
    const Rect rect = At(y, height, inset);
    y += height;
    return rect;
  }

  // A card at the current place: its top padding, what `inside` lays out, `bottom` padding;
  // moves on past the gap below it.
  template <typename Inside>
  Rect Card(const Inside& inside, double bottom = kCardPadding) {
    const double top = y;
    y += kCardPadding;
    inside();
    y += bottom;
    const Rect card = At(top, y - top);
    y += kGap;
    return card;
  }

  Rect At(double top, double height, double inset = 0) const {
    const int x0 = DipsToPixels(left_ + inset, dpi_);
    const int x1 = DipsToPixels(right_ - inset, dpi_);
    const int y0 = DipsToPixels(top, dpi_);
    const int y1 = DipsToPixels(top + height, dpi_);
    return {x0, y0, x1 - x0, y1 - y0};
  }

 private:
  unsigned dpi_;
  double left_, right_;
};

StatusLayout LayOutAt(const StatusScreen& screen, unsigned dpi, int content_width) {
  const double width = content_width * 96.0 / dpi;
  Column column(dpi, kPadding, width - kPadding);
  StatusLayout layout;
  column.y = kPadding;

  // The header ends with less than a card's padding below its description, unless the
  // claimed-by row follows it.
  layout.header.card = column.Card(
      [&] {
        layout.header.title_row = column.Take(kHeaderRow, kCardPadding);
        column.y += kDescriptionGap;
        layout.header.description = column.Take(kLine14, kCardPadding);
        column.y += kHeaderBottom;
        if (screen.claimed_by) layout.header.claimed_row = column.Take(kLine14, kCardPadding);
      },
      screen.claimed_by ? kCardPadding : 0);

  if (screen.claim_code) {
    ClaimCardLayout claim;
    claim.card = column.Card([&] {
      claim.title_row = column.Take(kClaimTitle, kCardPadding);
      column.y += kDescriptionGap;
      claim.hint = column.Take(kLine14, kCardPadding);
      column.y += kTightBottom;
      claim.code_block = column.Take(kCodeBlock, kCardPadding);
    });
    layout.claim = claim;
  }

  if (screen.system_lines) {
    SystemCardLayout system;
    system.card = column.Card([&] {
      system.title = column.Take(kLine14, kCardPadding);
      column.y += kTightBottom;
      for (std::size_t i = 0; i < screen.system_lines->size(); ++i) {
        if (i > 0) column.y += kSystemLineGap;
        system.lines.push_back(column.Take(kSystemLine, kCardPadding));
      }
    });
    layout.system = system;
  }

  layout.button = column.Take(kButtonHeight);
  layout.content_height = DipsToPixels(column.y + kPadding, dpi);
  layout.content_width = content_width;
  return layout;
}

}  // namespace

int DipsToPixels(double dips, unsigned dpi) {
  return static_cast<int>(std::lround(dips * dpi / 96.0));
}

StatusLayout LayOutStatus(const StatusScreen& screen, unsigned dpi, int client_width,
                          int client_height, int scroll_bar_width) {
  StatusLayout layout = LayOutAt(screen, dpi, client_width);
  if (layout.content_height <= client_height) return layout;
  // Too tall: the scroll bar takes its width at the right, and the view scrolls.
  layout = LayOutAt(screen, dpi, std::max(0, client_width - scroll_bar_width));
  layout.scroll_range = std::max(0, layout.content_height - client_height);
  return layout;
}

int ScrollToShow(const StatusLayout& layout, const Rect& rect, int position, int client_height) {
  int wanted = position;
  if (rect.y + rect.height > wanted + client_height) wanted = rect.y + rect.height - client_height;
  if (rect.y < wanted) wanted = rect.y;
  return std::clamp(wanted, 0, layout.scroll_range);
}

}  // namespace valdry::shell::views
