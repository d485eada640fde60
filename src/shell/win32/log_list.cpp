/*
 * Shows the log rows in a scrolling child window, each with a time, a level and a message wrapped
 * over as many lines as it needs. Changes take one path: the layout is synchronised with the
 * model, then ScrollTo limits the position, sets the scroll bar and asks for a repaint. Painting
 * changes neither the layout nor the position. Create must come before Update, as it makes the
 * window and selects the font that rows are measured in.
 */
#include "shell/win32/log_list.h"

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "common/win_text_windows.h"

namespace valdry::shell::win32 {
namespace {

using views::Colour;

constexpr wchar_t kClassName[] = L"ValdryLogList";

// The page's measures, in device-independent pixels.
constexpr double kPaddingX = 12, kPaddingTop = 6, kPaddingBottom = 8;
constexpr double kLineHeight = 16.5, kRowGap = 2;  // 12px text at line height 1.375
constexpr double kLevelWidth = 48, kColumnGap = 12;
constexpr int kWheelLines = 3;

const FontSpec kRowFont{FontFace::kMono, 12, 400};
const FontSpec kEmptyFont{FontFace::kSans, 12, 400, true};

}  // namespace

// Measures in the row font, on a memory device context of its own.
class LogList::GdiMeasure : public views::TextMeasure {
 public:
  GdiMeasure() : dc_(CreateCompatibleDC(nullptr)) {}
  ~GdiMeasure() override { DeleteDC(dc_); }
  GdiMeasure(const GdiMeasure&) = delete;
  GdiMeasure& operator=(const GdiMeasure&) = delete;

  // Must come before Extents, whose widths are those of the selected font.
  void Select(HFONT font) { SelectObject(dc_, font); }
  HDC Dc() const { return dc_; }

  // Sets ends[i] to the width from the start of the text through code unit i: three characters of
  // 7 pixels give 7, 14, 21. The caller sizes `ends` to the text; if measuring fails, every width
  // is 0.
  void Extents(std::u16string_view text, std::vector<int>& ends) override {
    // The UTF-16 code units as the wide characters of the Windows API.
    wide_.assign(text.begin(), text.end());
    int fitted = 0;
    SIZE size{};
    if (!GetTextExtentExPointW(dc_, wide_.c_str(), static_cast<int>(wide_.size()), INT_MAX, &fitted,
                               ends.data(), &size)) {
      std::fill(ends.begin(), ends.end(), 0);
    }
  }

 private:
  HDC dc_;
  std::wstring wide_;
};

LogList::LogList(const views::LogsViewModel& model)
    : model_(model), measure_(std::make_unique<GdiMeasure>()) {}

LogList::~LogList() {
  if (window_ != nullptr) DestroyWindow(window_);
}

Result<void> LogList::Create(HWND parent, int id) {
  if (auto registered = RegisterWindowClass(kClassName, ForwardToObject<LogList>, nullptr);
      !registered.ok()) {
    return registered.error();
  }
  // Created with no size; WM_SIZE brings the measures up to date once the parent places it.
  window_ = CreateWindowExW(0, kClassName, L"", WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_VSCROLL, 0,
                            0, 0, 0, parent, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                            GetModuleHandleW(nullptr), this);
  if (window_ == nullptr) {
    return Error("create the logs list: " + win::ErrorText(GetLastError()));
  }
  Measure();
  return Ok();
}

UINT LogList::Dpi() const {
  const UINT dpi = window_ != nullptr ? GetDpiForWindow(window_) : 96;
  // GetDpiForWindow returns 0 for a window it does not accept; 96 keeps the measures usable.
  return dpi != 0 ? dpi : 96;
}

int LogList::ClientHeight() const {
  RECT client;
  GetClientRect(window_, &client);
  return client.bottom;
}

// The measures for the current width and DPI; rows are measured again when they changed.
void LogList::Measure() {
  // Selected before Sync, which measures the rows through this object.
  measure_->Select(fonts_.Get(kRowFont, Dpi()));
  RECT client;
  GetClientRect(window_, &client);
  SIZE time{};
  // The 12 characters of the sample set the width of the time column at this font and DPI.
  GetTextExtentPoint32W(measure_->Dc(), L"00:00:00.000", 12, &time);
  text_left_ = Px(kPaddingX) + time.cx + Px(kColumnGap) + Px(kLevelWidth) + Px(kColumnGap);
  views::LogListMetrics metrics;
  metrics.line_height = Px(kLineHeight);
  metrics.row_gap = Px(kRowGap);
  metrics.padding_top = Px(kPaddingTop);
  metrics.padding_bottom = Px(kPaddingBottom);
  // At least 1, so that wrapping gets a positive width even in a window narrower than the columns.
  metrics.text_width = std::max(1, static_cast<int>(client.right) - text_left_ - Px(kPaddingX));
  // Keep the row at the top in view across a change of width.
  const std::size_t top_row = layout_.RowAt(scroll_);
  // Read before SetMetrics, while the layout still has the old row positions.
  const int into_row = top_row < layout_.RowCount() ? scroll_ - layout_.RowTop(top_row) : 0;
  layout_.SetMetrics(metrics);
  layout_.Sync(model_, *measure_);
  if (top_row < layout_.RowCount()) {
    // With scroll_ 130 and the row's top at 100, into_row is 30. If the row then starts at 80 and
    // is 20 high, the position becomes 80 + 20 = 100, not past the row's end.
    scroll_ = layout_.RowTop(top_row) + std::min(into_row, layout_.RowHeight(top_row));
  }
  ScrollTo(scroll_);
}

void LogList::Update(bool scroll_to_bottom) {
  layout_.Sync(model_, *measure_);
  // INT_MAX stands for the bottom: ScrollTo cuts it to the range.
  ScrollTo(scroll_to_bottom ? INT_MAX : scroll_);
}

int LogList::LinesOf(std::size_t row) const {
  if (row >= layout_.RowCount()) return 0;
  // A row is its gap plus whole lines: a height of 53 with a gap of 2 and lines of 17 gives 51 /
  // 17 = 3.
  return (layout_.RowHeight(row) - layout_.Metrics().row_gap) / layout_.Metrics().line_height;
}

void LogList::ScrollTo(int position) {
  const int height = ClientHeight();
  // An empty list has no height to scroll, whatever the layout reports, as only the placeholder
  // text is drawn.
  const int content = model_.RowCount() > 0 ? layout_.ContentHeight() : 0;
  const int range = std::max(0, content - height);
  scroll_ = std::clamp(position, 0, range);
  SCROLLINFO info{};
  info.cbSize = sizeof info;
  info.fMask = SIF_RANGE | SIF_PAGE | SIF_POS;
  info.nMin = 0;
  // nMax is inclusive. Content of 500 in a height of 200 gives nMax 499 and page 200, so the bar
  // stops at 499 - 200 + 1 = 300, the same as `range`.
  info.nMax = std::max(0, content - 1);
  info.nPage = static_cast<UINT>(std::max(0, height));
  info.nPos = scroll_;
  SetScrollInfo(window_, SB_VERT, &info, TRUE);
  // No erasing, as Paint fills the whole client area itself.
  InvalidateRect(window_, nullptr, FALSE);
}

void LogList::PaintRow(HDC dc, std::size_t row, int top) {
  const views::LogRow shown = model_.Row(row);
  const views::LogListMetrics& m = layout_.Metrics();
  TEXTMETRICW font{};
  GetTextMetricsW(dc, &font);
  const int baseline_offset = (m.line_height - font.tmHeight) / 2;
  const int line_top = top + m.row_gap;
  // Only its top and bottom are used; each column sets its own left and right.
  const RECT first_line{0, line_top, 0, line_top + m.line_height};
  int x = Px(kPaddingX);
  // Undoes the sum in Measure to get the time's width back; the two must change together.
  const int time_width = text_left_ - Px(kPaddingX) - 2 * Px(kColumnGap) - Px(kLevelWidth);
  DrawTextIn(dc, shown.time, RECT{x, first_line.top, x + time_width, first_line.bottom},
             DT_SINGLELINE | DT_VCENTER | DT_LEFT, Colour::kLogTime);
  x += time_width + Px(kColumnGap);
  DrawTextIn(dc, shown.level, RECT{x, first_line.top, x + Px(kLevelWidth), first_line.bottom},
             DT_SINGLELINE | DT_VCENTER | DT_LEFT | DT_END_ELLIPSIS, shown.level_colour);

  const views::RowText text = views::RowTextOf(shown.message, shown.attrs);
  if (text.text.empty()) return;
  std::vector<int> ends(text.text.size());
  measure_->Extents(text.text, ends);
  // Wrapped again with the layout's own width: the number of lines must agree with the row height
  // the layout holds, or rows would overlap.
  const std::vector<std::size_t> starts = views::WrapAnywhere(text.text, ends, m.text_width);
  const std::wstring wide(text.text.begin(), text.text.end());
  SetBkMode(dc, TRANSPARENT);
  for (std::size_t line = 0; line < starts.size(); ++line) {
    const std::size_t begin = starts[line];
    const std::size_t end = line + 1 < starts.size() ? starts[line + 1] : text.text.size();
    // `ends` counts from the start of the whole text, so each line subtracts what comes before it.
    // With ends 7, 14, 21, 28 and a line from index 2, origin is 14; attributes from index 3 start
    // at 21 - 14 = 7.
    const int origin = begin > 0 ? ends[begin - 1] : 0;
    const int y = line_top + static_cast<int>(line) * m.line_height + baseline_offset;
    // The message's part of the line, then the attributes' part.
    const std::size_t split = std::clamp(text.message_length, begin, end);
    // A line wholly inside the message has split == end, and one wholly inside the attributes has
    // split == begin, so either part may be empty.
    if (split > begin) {
      SetTextColor(dc, ToColorRef(Colour::kLogMessage));
      TextOutW(dc, text_left_, y, wide.c_str() + begin, static_cast<int>(split - begin));
    }
    if (end > split) {
      SetTextColor(dc, ToColorRef(Colour::kLogAttrs));
      const int at = split > 0 ? ends[split - 1] - origin : 0;
      TextOutW(dc, text_left_ + at, y, wide.c_str() + split, static_cast<int>(end - split));
    }
  }
}

void LogList::Paint(HDC dc, const RECT& client) {
  FillRect(dc, client, Colour::kLogsList);
  if (model_.RowCount() == 0) {
    SelectObject(dc, fonts_.Get(kEmptyFont, Dpi()));
    const int top = Px(kPaddingTop + kRowGap);
    DrawTextIn(dc, model_.EmptyText(),
               RECT{Px(kPaddingX), top, client.right - Px(kPaddingX), top + Px(16)},
               DT_SINGLELINE | DT_VCENTER | DT_LEFT | DT_END_ELLIPSIS, Colour::kMutedForeground);
    return;
  }
  SelectObject(dc, fonts_.Get(kRowFont, Dpi()));
  // A paint can come after the model changed but before Update; the smaller count keeps the index
  // valid in both.
  const std::size_t count = std::min(layout_.RowCount(), model_.RowCount());
  for (std::size_t row = layout_.RowAt(scroll_); row < count; ++row) {
    // Negative for a first row that is partly scrolled out at the top.
    const int top = layout_.RowTop(row) - scroll_;
    if (top >= client.bottom) break;
    PaintRow(dc, row, top);
  }
}

LRESULT LogList::Handle(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_PAINT:
      // Drawn off screen first: scrolling and arrivals redraw without flicker.
      PaintBuffered(window_, [this](HDC dc, const RECT& client) { Paint(dc, client); });
      return 0;
    case WM_ERASEBKGND:
      // Reports the background as erased, since painting covers it.
      return 1;
    case WM_SIZE:
    // A child window gets this after its parent's DPI change; fonts and measures depend on the DPI
    // even if the size stays.
    case WM_DPICHANGED_AFTERPARENT:
      Measure();
      return 0;
    case WM_VSCROLL: {
      SCROLLINFO info{};
      info.cbSize = sizeof info;
      info.fMask = SIF_ALL;
      GetScrollInfo(window_, SB_VERT, &info);
      const int line = layout_.Metrics().line_height;
      switch (LOWORD(wparam)) {
        case SB_LINEUP:
          ScrollTo(scroll_ - line);
          break;
        case SB_LINEDOWN:
          ScrollTo(scroll_ + line);
          break;
        case SB_PAGEUP:
          ScrollTo(scroll_ - static_cast<int>(info.nPage));
          break;
        case SB_PAGEDOWN:
          ScrollTo(scroll_ + static_cast<int>(info.nPage));
          break;
        case SB_THUMBTRACK:
        case SB_THUMBPOSITION:
          // Taken from the scroll info because the message itself carries only 16 bits of the
          // position.
          ScrollTo(info.nTrackPos);
          break;
        case SB_TOP:
          ScrollTo(0);
          break;
        case SB_BOTTOM:
          ScrollTo(INT_MAX);
          break;
        default:
          break;
      }
      return 0;
    }
    case WM_MOUSEWHEEL:
      // Turning away from the user gives a positive delta and scrolls up. With lines of 17, a full
      // notch moves 3 * 17 = 51 pixels; a third of a notch from a finer wheel moves 17.
      ScrollTo(scroll_ - MulDiv(GET_WHEEL_DELTA_WPARAM(wparam),
                                kWheelLines * layout_.Metrics().line_height, WHEEL_DELTA));
      return 0;
    case WM_KEYDOWN: {
      const int line = layout_.Metrics().line_height;
      // Leaves one line of the old page in view, but moves by at least one line in a very low
      // window.
      const int page = std::max(line, ClientHeight() - line);
      switch (wparam) {
        case VK_UP:
          ScrollTo(scroll_ - line);
          return 0;
        case VK_DOWN:
          ScrollTo(scroll_ + line);
          return 0;
        case VK_PRIOR:
          ScrollTo(scroll_ - page);
          return 0;
        case VK_NEXT:
          ScrollTo(scroll_ + page);
          return 0;
        case VK_HOME:
          ScrollTo(0);
          return 0;
        case VK_END:
          ScrollTo(INT_MAX);
          return 0;
        default:
          break;
      }
      break;
    }
    case WM_GETDLGCODE:
      // Without this, a dialog-style message loop would use the arrow keys to move the focus
      // between controls.
      return DLGC_WANTARROWS;
    case WM_LBUTTONDOWN:
      // A click does not focus a child window by itself, and the keys above need the focus.
      SetFocus(window_);
      return 0;
    default:
      break;
  }
  return DefWindowProcW(window_, message, wparam, lparam);
}

}  // namespace valdry::shell::win32
