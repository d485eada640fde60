/*
 * Runs the logs window: a bar of native controls over a list, both showing what one model holds.
 * Page events, typing in the filter, the autoscroll switch and the Clear button go to the model
 * first; the update it returns goes through Apply, which refreshes the list, repaints the bar and
 * reports the new state. Create has to succeed before the other methods are of use, because Apply,
 * LayOut and Report use the list without a null check, and Ready() stays false until the list is
 * in place. Sizes are kept in device-independent pixels and scaled at each use, so a DPI change
 * needs only new fonts and a new layout.
 */
#include "shell/win32/logs_window.h"

#include <commctrl.h>
#include <uxtheme.h>

#include <algorithm>

#include "common/win_text_windows.h"
#include "shell/page_contract.h"
#include "shell/win32/ui_reporter.h"
#include "shell/win32/window_class.h"

namespace valdry::shell::win32 {
namespace {

using views::Colour;

constexpr wchar_t kClassName[] = L"ValdryLogsWindow";
constexpr wchar_t kTitle[] = L"Valdry \u00b7 Logs";
constexpr int kListId = 1, kFilterId = 2, kAutoscrollId = 3, kClearId = 4;

// The page's measures, in device-independent pixels.
constexpr double kWidth = 900, kHeight = 600, kMinWidth = 600, kMinHeight = 400;
constexpr double kBarPaddingX = 16, kBarHeight = 60, kBarGap = 12;
constexpr double kFilterWidth = 224, kFilterHeight = 32, kButtonHeight = 36, kRadius = 8;

const FontSpec kHeadingFont{FontFace::kSans, 14, 500};
const FontSpec kSmallFont{FontFace::kSans, 12, 400};
const FontSpec kCounterFont{FontFace::kMono, 12, 400};

std::wstring Text(HWND control) {
  // The length excludes the terminating null, so one more character is allocated for it. The
  // string is then cut to the count really copied: "abc" takes a buffer of 4 and ends with size 3,
  // and an empty control ends with size 0.
  std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(control)) + 1, L'\0');
  text.resize(static_cast<std::size_t>(
      GetWindowTextW(control, text.data(), static_cast<int>(text.size()))));
  return text;
}

OrderedJson RowJson(const views::LogRow& row, int lines) {
  return OrderedJson{{"time", std::string(row.time)},
                     {"level", std::string(row.level)},
                     {"message", std::string(row.message)},
                     {"attrs", std::string(row.attrs)},
                     {"lines", lines}};
}

// A control's rectangle on the screen.
OrderedJson ControlGeometry(HWND control) { return UiReporter::WindowGeometry(control); }

// The filter field draws its placeholder itself while it is empty, in the page's placeholder
// colour (an edit control's own cue banner takes the system's grey). Typing draws the text as
// the control always does.
LRESULT CALLBACK FilterProcedure(HWND edit, UINT message, WPARAM wparam, LPARAM lparam, UINT_PTR id,
                                 DWORD_PTR) {
  // Only the empty field is drawn here. With one character in it, painting falls through to the
  // control's own procedure.
  if (message == WM_PAINT && GetWindowTextLengthW(edit) == 0) {
    PAINTSTRUCT paint;
    HDC dc = BeginPaint(edit, &paint);  // hides the caret while it paints
    RECT client;
    GetClientRect(edit, &client);
    FillRect(dc, client, Colour::kMuted);
    // The font is the one ApplyFonts gave the control, so the placeholder matches typed text. It
    // is borrowed, and the previous font goes back into the DC before EndPaint.
    const HGDIOBJ old =
        SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(edit, WM_GETFONT, 0, 0)));
    // EM_GETMARGINS packs the left margin in the low word and the right one in the high word;
    // adding the left one starts the placeholder where typed text starts.
    client.left += LOWORD(SendMessageW(edit, EM_GETMARGINS, 0, 0));
    DrawTextIn(dc, views::kFilterPlaceholder, client, DT_SINGLELINE | DT_TOP | DT_LEFT,
               Colour::kPlaceholder);
    SelectObject(dc, old);
    EndPaint(edit, &paint);
    return 0;
  }
  // WM_NCDESTROY is the last message a window gets, so the subclass is taken off here; the message
  // still goes on down the chain.
  if (message == WM_NCDESTROY) RemoveWindowSubclass(edit, FilterProcedure, id);
  return DefSubclassProc(edit, message, wparam, lparam);
}

}  // namespace

LogsWindow::LogsWindow(HICON icon, PageCall call) : icon_(icon), call_(std::move(call)) {}

LogsWindow::~LogsWindow() {
  // The window goes before the brushes, since its controls are painted with them while they exist.
  // Destroying it destroys the child controls too. After a Create that failed early the handles
  // are still null and are skipped.
  if (window_ != nullptr) DestroyWindow(window_);
  if (muted_brush_ != nullptr) DeleteObject(muted_brush_);
  if (bar_brush_ != nullptr) DeleteObject(bar_brush_);
}

Result<void> LogsWindow::Create() {
  if (auto registered = RegisterWindowClass(kClassName, ForwardToObject<LogsWindow>, icon_);
      !registered.ok()) {
    return registered.error();
  }
  // The monitor, and so the DPI, is known only once the window exists. It is therefore created
  // hidden at the 96 DPI size and resized below. `this` travels as the creation parameter.
  window_ = CreateWindowExW(WS_EX_APPWINDOW | WS_EX_CONTROLPARENT, kClassName, kTitle,
                            WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, CW_USEDEFAULT, CW_USEDEFAULT,
                            Scale(kWidth, 96), Scale(kHeight, 96), nullptr, nullptr,
                            GetModuleHandleW(nullptr), this);
  if (window_ == nullptr) {
    return Error("create the logs window: " + win::ErrorText(GetLastError()));
  }
  // The client area is the page's size at this window's DPI.
  const UINT dpi = Dpi();
  // The rectangle starts as the wanted client area and is grown by the frame, which makes left and
  // top negative; the window's size is therefore the difference of the edges. At 144 DPI the
  // client area is 1350×900 pixels.
  RECT frame{0, 0, Scale(kWidth, dpi), Scale(kHeight, dpi)};
  AdjustWindowRectExForDpi(&frame, WS_OVERLAPPEDWINDOW, FALSE, WS_EX_APPWINDOW, dpi);
  SetWindowPos(window_, nullptr, 0, 0, frame.right - frame.left, frame.bottom - frame.top,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);

  HINSTANCE instance = GetModuleHandleW(nullptr);
  // The children start with no size, and LayOut places them. The id is passed in the menu
  // parameter, as child windows require, and comes back in the low word of WM_COMMAND's wparam.
  auto child = [&](const wchar_t* control_class, const wchar_t* text, DWORD style, int id,
                   DWORD ex_style = 0) {
    return CreateWindowExW(ex_style, control_class, text, WS_CHILD | WS_VISIBLE | style, 0, 0, 0, 0,
                           window_, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), instance,
                           nullptr);
  };
  filter_ = child(L"EDIT", L"", WS_TABSTOP | ES_AUTOHSCROLL, kFilterId);
  SetWindowSubclass(filter_, FilterProcedure, 1, 0);
  autoscroll_ = child(L"BUTTON", win::Widen(views::kAutoscrollLabel).c_str(),
                      WS_TABSTOP | BS_AUTOCHECKBOX, kAutoscrollId);
  // Unthemed, the switch takes the bar's colours (a themed one draws its text in black).
  SetWindowTheme(autoscroll_, L"", L"");
  // The check box keeps its own state, so it is set from the model once here; afterwards clicks
  // carry the box's state to the model.
  SendMessageW(autoscroll_, BM_SETCHECK, model_.Autoscroll() ? BST_CHECKED : BST_UNCHECKED, 0);
  clear_ =
      child(L"BUTTON", win::Widen(views::kClearLabel).c_str(), WS_TABSTOP | BS_OWNERDRAW, kClearId);
  // The list stays in a local until its window exists. If that fails, list_ remains null and
  // Ready() false, so a half-built window never counts as ready.
  auto list = std::make_unique<LogList>(model_);
  if (auto created = list->Create(window_, kListId); !created.ok()) return created.error();
  list_ = std::move(list);
  muted_brush_ = CreateSolidBrush(ToColorRef(Colour::kMuted));
  bar_brush_ = CreateSolidBrush(ToColorRef(Colour::kLogsBar));
  // LayOut moves the list's window as well as the controls, so it can run only after list_ is set.
  ApplyFonts();
  LayOut();

  // A failed call leaves the list as it was, as on the page.
  if (auto answer = call_(page_method::kGetLogs); answer.ok()) Apply(model_.OnLogsAnswer(*answer));
  ShowWindow(window_, SW_SHOW);  // shown, as a window created visible is; not focused
  return Ok();
}

void LogsWindow::ShowAndFocus() {
  // SW_SHOW would leave a minimised window minimised, so that case needs SW_RESTORE. The focus
  // goes to the filter, ready for typing.
  ShowWindow(window_, IsIconic(window_) ? SW_RESTORE : SW_SHOW);
  SetForegroundWindow(window_);
  SetFocus(filter_);
}

void LogsWindow::OnEvents(const std::vector<PageEvent>& events) {
  // The flags of the single updates are joined with OR. If the first event changes rows and the
  // third asks for the bottom, the list is updated once, with both. The model still sees each
  // event, in order.
  views::LogsUpdate combined;
  for (const PageEvent& event : events) {
    const views::LogsUpdate update = model_.OnEvent(event.name, event.payload);
    combined.rows_changed |= update.rows_changed;
    combined.scroll_to_bottom |= update.scroll_to_bottom;
  }
  Apply(combined);
}

void LogsWindow::Apply(views::LogsUpdate update) {
  // Nothing to show means no repaint and no report. Callers that need a report regardless must
  // call Report themselves, as the autoscroll handler does.
  if (!update.rows_changed && !update.scroll_to_bottom) return;
  list_->Update(update.scroll_to_bottom && model_.RowCount() > 0);
  if (update.rows_changed) {
    // The counter in the bar depends on the rows, so the bar is repainted with them. The strip
    // ends above the border line, which does not change.
    RECT bar{0, 0, 0, Px(kBarHeight)};
    RECT client;
    GetClientRect(window_, &client);
    bar.right = client.right;
    InvalidateRect(window_, &bar, FALSE);
  }
  Report();
}

UINT LogsWindow::Dpi() const {
  // Before the window exists, or if the system gives 0, 96 stands in, so that Px never scales by
  // zero.
  const UINT dpi = window_ != nullptr ? GetDpiForWindow(window_) : 96;
  return dpi != 0 ? dpi : 96;
}

void LogsWindow::ApplyFonts() {
  // WM_SETFONT does not hand over ownership: the fonts stay with fonts_. They depend on the DPI,
  // so this runs again on WM_DPICHANGED.
  const UINT dpi = Dpi();
  auto set = [](HWND control, HFONT font) {
    SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
  };
  set(filter_, fonts_.Get(kSmallFont, dpi));
  set(autoscroll_, fonts_.Get(kSmallFont, dpi));
  set(clear_, fonts_.Get(kHeadingFont, dpi));
}

void LogsWindow::LayOut() {
  // The bar's controls are placed from the right edge leftwards, with `right` as the edge still
  // free; the list takes what is left below. In a client area 900 wide at 96 DPI, Clear ends at
  // 884 and the switch ends 12 pixels left of it.
  RECT client;
  GetClientRect(window_, &client);
  // The labels are measured in the fonts ApplyFonts sets on the controls, so the widths fit the
  // text as it is drawn.
  HDC dc = GetDC(window_);
  SelectObject(dc, fonts_.Get(kHeadingFont, Dpi()));
  const int clear_width = MeasureText(dc, views::kClearLabel).cx + Px(24);
  SelectObject(dc, fonts_.Get(kSmallFont, Dpi()));
  const int switch_width = MeasureText(dc, views::kAutoscrollLabel).cx + Px(13 + 6 + 4);
  ReleaseDC(window_, dc);

  const int middle = Px(kBarHeight) / 2;
  int right = client.right - Px(kBarPaddingX);
  const UINT flags = SWP_NOZORDER | SWP_NOACTIVATE;
  // Each control is centred on the bar's middle: at 96 DPI that is 30, so the button runs from 12
  // to 48.
  SetWindowPos(clear_, nullptr, right - clear_width, middle - Px(kButtonHeight) / 2, clear_width,
               Px(kButtonHeight), flags);
  right -= clear_width + Px(kBarGap);
  SetWindowPos(autoscroll_, nullptr, right - switch_width, middle - Px(8), switch_width, Px(16),
               flags);
  right -= switch_width + Px(kBarGap);
  // The field's text sits 0.5rem from its left edge; the edit control is inset to draw it so.
  SetWindowPos(filter_, nullptr, right - Px(kFilterWidth) + Px(8), middle - Px(8),
               Px(kFilterWidth) - Px(16), Px(16), flags);
  // The extra pixel leaves room for the border line PaintBar draws right under the bar. The list's
  // height is held at 0 or more for a very low client area.
  const int list_top = Px(kBarHeight) + 1;
  SetWindowPos(list_->Handle(), nullptr, 0, list_top, client.right,
               std::max(0L, client.bottom - list_top), flags);
  InvalidateRect(window_, nullptr, FALSE);
}

void LogsWindow::PaintBar(HDC dc) {
  // The background goes first, then the parts from left to right, with `x` as the running
  // position: at 96 DPI the icon starts at 16 and the heading at 44. WS_CLIPCHILDREN keeps this
  // drawing off the controls.
  RECT client;
  GetClientRect(window_, &client);
  const RECT bar{0, 0, client.right, Px(kBarHeight)};
  FillRect(dc, bar, Colour::kLogsBar);
  FillRect(dc, RECT{0, bar.bottom, client.right, bar.bottom + 1}, Colour::kBorder);
  const int middle = bar.bottom / 2;
  int x = Px(kBarPaddingX);
  DrawLineIcon(dc, LineIcon::kTerminal, x, middle - Px(8), Px(16), Colour::kMutedForeground);
  x += Px(16 + kBarGap);
  SelectObject(dc, fonts_.Get(kHeadingFont, Dpi()));
  const SIZE heading = MeasureText(dc, views::kLogsHeading);
  DrawTextIn(dc, views::kLogsHeading, RECT{x, 0, x + heading.cx, bar.bottom},
             DT_SINGLELINE | DT_VCENTER | DT_LEFT, Colour::kForeground);
  x += heading.cx + Px(kBarGap);
  SelectObject(dc, fonts_.Get(kCounterFont, Dpi()));
  DrawTextIn(dc, model_.CounterText(), RECT{x, 0, x + Px(160), bar.bottom},
             DT_SINGLELINE | DT_VCENTER | DT_LEFT, Colour::kMutedForeground);
  // The filter field's rounded box around its edit control.
  RECT field;
  // The box is taken from where the edit control really is, so it follows LayOut. Adding 8 on each
  // side undoes the inset made there: 208 becomes 224 wide at 96 DPI.
  GetWindowRect(filter_, &field);
  MapWindowPoints(nullptr, window_, reinterpret_cast<POINT*>(&field), 2);
  const RECT box{field.left - Px(8), middle - Px(kFilterHeight) / 2, field.right + Px(8),
                 middle - Px(kFilterHeight) / 2 + Px(kFilterHeight)};
  // Without the focus the border has the fill's colour and so disappears.
  FillRoundRect(dc, box, Px(kRadius), Colour::kMuted,
                GetFocus() == filter_ ? Colour::kRing : Colour::kMuted);
}

void LogsWindow::Report() const {
  // Leaving early spares the loop below, which asks the list for the line count of each row.
  if (!UiReporter::On()) return;
  const std::size_t rows = model_.RowCount();
  int most_lines = 0;  // the most lines a shown row wraps into
  for (std::size_t row = 0; row < rows; ++row) {
    most_lines = std::max(most_lines, list_->LinesOf(row));
  }
  // With no rows "last" is null, and the row count is never lowered past zero, which would wrap
  // round in an unsigned number.
  UiReporter::Report(
      "logs-view",
      OrderedJson{{"rows", rows},
                  {"most_lines", most_lines},
                  {"counter", model_.CounterText()},
                  {"empty", std::string(model_.EmptyText())},
                  {"filter", model_.Filter()},
                  {"autoscroll", model_.Autoscroll()},
                  {"last", rows > 0 ? RowJson(model_.Row(rows - 1), list_->LinesOf(rows - 1))
                                    : OrderedJson(nullptr)},
                  {"controls",
                   {{"filter", ControlGeometry(filter_)},
                    {"clear", ControlGeometry(clear_)},
                    {"autoscroll", ControlGeometry(autoscroll_)}}}});
}

LRESULT LogsWindow::Handle(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_PAINT: {
      PAINTSTRUCT paint;
      HDC dc = BeginPaint(window_, &paint);
      PaintBar(dc);
      EndPaint(window_, &paint);
      return 0;
    }
    case WM_ERASEBKGND:
      // Nothing is erased: PaintBar fills the bar and the border line, and the list's window
      // covers the area below.
      return 1;
    case WM_SIZE:
      LayOut();
      return 0;
    // The limit applies to the whole window, so the smallest client area is grown by the frame
    // before it is handed over.
    case WM_GETMINMAXINFO: {
      const UINT dpi = Dpi();
      RECT frame{0, 0, Scale(kMinWidth, dpi), Scale(kMinHeight, dpi)};
      AdjustWindowRectExForDpi(&frame, WS_OVERLAPPEDWINDOW, FALSE, WS_EX_APPWINDOW, dpi);
      auto* limits = reinterpret_cast<MINMAXINFO*>(lparam);
      limits->ptMinTrackSize = POINT{frame.right - frame.left, frame.bottom - frame.top};
      return 0;
    }
    case WM_DPICHANGED: {
      const RECT* suggested = reinterpret_cast<const RECT*>(lparam);
      // The fonts and the list change first, so that the layout run by WM_SIZE during the resize
      // already finds them at the new DPI.
      ApplyFonts();
      SendMessageW(list_->Handle(), WM_DPICHANGED_AFTERPARENT, 0, 0);
      SetWindowPos(window_, nullptr, suggested->left, suggested->top,
                   suggested->right - suggested->left, suggested->bottom - suggested->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_CTLCOLOREDIT:
      SetTextColor(reinterpret_cast<HDC>(wparam), ToColorRef(Colour::kForeground));
      SetBkColor(reinterpret_cast<HDC>(wparam), ToColorRef(Colour::kMuted));
      // The system paints with the returned brush but does not take it over, so one brush serves
      // each such message until the destructor deletes it.
      return reinterpret_cast<LRESULT>(muted_brush_);
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORBTN:
      SetTextColor(reinterpret_cast<HDC>(wparam), ToColorRef(Colour::kMutedForeground));
      SetBkColor(reinterpret_cast<HDC>(wparam), ToColorRef(Colour::kLogsBar));
      return reinterpret_cast<LRESULT>(bar_brush_);
    case WM_DRAWITEM:
      // Clear is the one owner-drawn control, so the control's id needs no check.
      DrawOutlineButton(*reinterpret_cast<const DRAWITEMSTRUCT*>(lparam), views::kClearLabel,
                        fonts_.Get(kHeadingFont, Dpi()), Colour::kLogsBar, std::nullopt, Dpi());
      return TRUE;
    case WM_COMMAND: {
      const int id = LOWORD(wparam);
      const int code = HIWORD(wparam);
      if (id == kFilterId && code == EN_CHANGE) {
        // The whole text is read again on each change; the model gets the complete filter, not the
        // keystroke.
        Apply(model_.SetFilter(win::Narrow(Text(filter_))));
      } else if (id == kFilterId && (code == EN_SETFOCUS || code == EN_KILLFOCUS)) {
        InvalidateRect(window_, nullptr, FALSE);  // the field's focus ring
      } else if (id == kAutoscrollId && code == BN_CLICKED) {
        // An automatic check box has already switched itself when BN_CLICKED arrives, so its state
        // is the new one.
        Apply(model_.SetAutoscroll(SendMessageW(autoscroll_, BM_GETCHECK, 0, 0) == BST_CHECKED));
        // Apply reports only when rows change or the list is to scroll; this call reports the
        // switch's new state in the other cases too.
        Report();
      } else if (id == kClearId && code == BN_CLICKED) {
        Apply(model_.Clear());
      }
      return 0;
    }
    case WM_CLOSE:
      ShowWindow(window_, SW_HIDE);  // the window stays, with its list, for the next opening
      return 0;
    default:
      return DefWindowProcW(window_, message, wparam, lparam);
  }
}

}  // namespace valdry::shell::win32
