/*
 * Runs a topmost popup that draws a status screen as cards and scrolls when they do not fit; the
 * button is its one child control. Events and state answers go to the model, and Apply takes a new
 * screen only if it differs, then lays it out and repaints. Layout, painting and the button's
 * place share layout_ and scroll_: layout_ holds unscrolled positions, and drawing subtracts
 * scroll_. The window is placed before its first showing and hides when it loses activation. A
 * short grace after that keeps the tray click that took the activation from opening it again.
 */
#include "shell/win32/main_window.h"

#include <shellscalingapi.h>
#include <uxtheme.h>

#include <algorithm>
#include <chrono>

#include "common/win_text_windows.h"
#include "shell/page_contract.h"
#include "shell/views/placement.h"
#include "shell/win32/ui_reporter.h"
#include "shell/win32/window_class.h"

namespace valdry::shell::win32 {
namespace {

using views::Colour;

constexpr wchar_t kClassName[] = L"ValdryMainWindow";
constexpr int kViewLogsId = 1;
constexpr UINT_PTR kSpinnerTimer = 1;
// 40 ms gives 25 frames a second, and so 25 frames to a turn of the spinner, which takes 1000 ms
// in DrawBadge.
constexpr UINT kSpinnerFrameMs = 40;

// The page's measures that the drawing needs, in device-independent pixels (the places of
// the parts come from views::LayOutStatus).
constexpr double kWidth = views::kMainWindowWidth, kHeight = views::kMainWindowHeight;
constexpr double kCardRadius = 10, kButtonRadius = 8;
constexpr double kWheelStep = 48;  // one notch of the mouse wheel: three 1rem lines

const FontSpec kTitleFont{FontFace::kSans, 18, 600};
const FontSpec kTextFont{FontFace::kSans, 14, 400};
const FontSpec kMediumFont{FontFace::kSans, 14, 500};
const FontSpec kCardTitleFont{FontFace::kSans, 16, 600};
const FontSpec kSmallTitleFont{FontFace::kSans, 14, 600};
const FontSpec kBadgeFont{FontFace::kSans, 12, 600};
const FontSpec kCodeFont{FontFace::kMono, 30, 400};
const FontSpec kSystemFont{FontFace::kMono, 12, 400};

// A rectangle of the layout on the window, the view scrolled down by `scroll`.
RECT OnWindow(const views::Rect& r, int scroll) {
  // The layout holds sizes while RECT holds edges. With y 100, height 40 and a scroll of 30 the
  // result runs from 70 to 110; parts scrolled off the top get negative edges.
  return RECT{r.x, r.y - scroll, r.x + r.width, r.y + r.height - scroll};
}

OrderedJson RectJson(const views::Rect& r) {
  return OrderedJson{{"x", r.x}, {"y", r.y}, {"w", r.width}, {"h", r.height}};
}

OrderedJson ScreenJson(const views::StatusScreen& screen) {
  // Absent values are written as null, so the four keys are present in each report.
  OrderedJson system = nullptr;
  if (screen.system_lines) system = *screen.system_lines;
  return OrderedJson{
      {"badge", screen.badge.text},
      {"claimed_by", screen.claimed_by ? OrderedJson(*screen.claimed_by) : OrderedJson(nullptr)},
      {"claim_code", screen.claim_code ? OrderedJson(*screen.claim_code) : OrderedJson(nullptr)},
      {"system", system},
  };
}

// Where the parts are in the view (scrolled to the top), and how far it scrolls.
OrderedJson LayoutJson(const views::StatusLayout& layout, int scroll) {
  // Cards the layout lacks are left out here, unlike the nulls of ScreenJson.
  OrderedJson parts{{"header", RectJson(layout.header.card)}};
  if (layout.claim) parts["claim"] = RectJson(layout.claim->card);
  if (layout.system) parts["system"] = RectJson(layout.system->card);
  parts["button"] = RectJson(layout.button);
  return OrderedJson{{"parts", parts},
                     {"content_height", layout.content_height},
                     {"scroll_range", layout.scroll_range},
                     {"scroll", scroll}};
}

bool SameScreen(const views::StatusScreen& a, const views::StatusScreen& b) {
  // Apply drops an update when this returns true, so a field that is newly drawn must be compared
  // here too, or a change in it alone would not reach the window.
  return a.badge == b.badge && a.claimed_by == b.claimed_by && a.claim_code == b.claim_code &&
         a.system_lines == b.system_lines;
}

}  // namespace

MainWindow::MainWindow(HICON icon, PageCall call) : icon_(icon), call_(std::move(call)) {}

MainWindow::~MainWindow() {
  // The button is a child window and is destroyed along with this one.
  if (window_ != nullptr) DestroyWindow(window_);
}

Result<void> MainWindow::Create() {
  if (auto registered = RegisterWindowClass(kClassName, ForwardToObject<MainWindow>, icon_);
      !registered.ok()) {
    return registered.error();
  }
  // Created hidden in the corner at the 96 DPI size. PlaceNextTo gives it its real place and size
  // before the first showing.
  window_ =
      CreateWindowExW(WS_EX_TOOLWINDOW | WS_EX_TOPMOST | WS_EX_CONTROLPARENT, kClassName, L"Valdry",
                      WS_POPUP | WS_CLIPCHILDREN | WS_VSCROLL, 0, 0, Scale(kWidth, 96),
                      Scale(kHeight, 96), nullptr, nullptr, GetModuleHandleW(nullptr), this);
  if (window_ == nullptr) {
    return Error("create the main window: " + win::ErrorText(GetLastError()));
  }
  // The scroll bar in the system's dark style where there is one (Windows 10 1809 and later).
  SetWindowTheme(window_, L"DarkMode_Explorer", nullptr);
  // BS_NOTIFY makes the button send BN_SETFOCUS, which Handle needs to scroll it into view. It has
  // no size until ScrollTo places it.
  view_logs_ = CreateWindowExW(0, L"BUTTON", win::Widen(views::kViewLogsLabel).c_str(),
                               WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_OWNERDRAW | BS_NOTIFY, 0, 0,
                               0, 0, window_, reinterpret_cast<HMENU>(kViewLogsId),
                               GetModuleHandleW(nullptr), nullptr);
  // This comes last because the answer runs LayOut, which does nothing while the button is
  // missing. A failed call does not fail Create: the window then keeps its initial screen.
  AskState();
  return Ok();
}

void MainWindow::OnEvent(std::string_view event, const OrderedJson& payload) {
  Apply(model_.OnEvent(event, payload));
}

// A failed call changes nothing, as on the page.
void MainWindow::AskState() {
  if (auto answer = call_(page_method::kGetState); answer.ok()) {
    Apply(model_.OnStateAnswer(*answer));
  }
}

void MainWindow::Apply(views::StatusUpdate update) {
  // The answer comes back through Apply with an update of its own, which does the drawing, so this
  // one ends here. An answer that itself asked for the state would loop.
  if (update.ask_state) {
    AskState();
    return;
  }
  if (!update.redraw) return;
  views::StatusScreen screen = model_.Screen();
  // An event that leaves the visible content alone costs no layout, repaint or report.
  if (SameScreen(screen, screen_)) return;
  // The new screen is stored first, because LayOut and KeepSpinnerTurning read screen_ and not the
  // model.
  screen_ = std::move(screen);
  LayOut();
  KeepSpinnerTurning();
  InvalidateRect(window_, nullptr, TRUE);
  Report();
}

bool MainWindow::Visible() const { return IsWindowVisible(window_) != FALSE; }

void MainWindow::Toggle(const RECT& icon) {
  if (Visible()) {
    Hide();
    return;
  }
  // A click on the icon can take the activation away first, so that WM_ACTIVATE has hidden the
  // window before this runs. Without this test the click meant to close the window would open it
  // again.
  if (grace_.SwallowClick(std::chrono::steady_clock::now())) return;
  PlaceNextTo(icon);
  ShowAndFocus();
}

void MainWindow::ShowAndFocus() { Show(true); }

void MainWindow::ShowInPlace() { Show(false); }

void MainWindow::Show(bool focus) {
  if (!placed_) {
    // A window never placed stands at the screen's corner, far from the tray: the first
    // showing puts it next to the pointer, where a click on the icon would have put it.
    POINT cursor{};
    GetCursorPos(&cursor);
    // The pointer becomes a rectangle of one pixel, since PlaceNextTo expects an icon's area.
    PlaceNextTo(RECT{cursor.x, cursor.y, cursor.x + 1, cursor.y + 1});
  }
  if (focus) {
    ShowWindow(window_, SW_SHOW);
    SetForegroundWindow(window_);
    SetFocus(window_);  // the button shows its focus ring once Tab reaches it, as on the page
  } else {
    // SW_SHOWNA shows the window without activating it, so the user's current window keeps the
    // focus.
    ShowWindow(window_, SW_SHOWNA);
  }
  // This follows ShowWindow because the timer is started only for a visible window.
  KeepSpinnerTurning();
  UiReporter::Report("main-window", OrderedJson{{"visible", true},
                                                {"focused", GetForegroundWindow() == window_},
                                                {"geometry", UiReporter::WindowGeometry(window_)}});
}

void MainWindow::Hide() {
  if (!Visible()) return;
  // A wanted close leaves no grace behind, so the next click on the icon opens the window at once.
  // WM_ACTIVATE sets the grace after calling this, not before.
  grace_.Clear();
  ShowWindow(window_, SW_HIDE);
  // A hidden window needs no frames; Show starts the timer again if the badge still spins.
  KillTimer(window_, kSpinnerTimer);
  UiReporter::Report("main-window", OrderedJson{{"visible", false},
                                                {"geometry", UiReporter::WindowGeometry(window_)}});
}

void MainWindow::PlaceNextTo(const RECT& anchor) {
  // The monitor is found from the anchor and not from the window, which may still stand on another
  // screen with another DPI.
  HMONITOR monitor = MonitorFromRect(&anchor, MONITOR_DEFAULTTONEAREST);
  MONITORINFO info{};
  info.cbSize = sizeof info;
  GetMonitorInfoW(monitor, &info);
  UINT dpi_x = 96, dpi_y = 96;
  // On failure the size falls back to 96 DPI. One value serves both axes, as the effective DPI is
  // the same for the two.
  if (FAILED(GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &dpi_x, &dpi_y))) dpi_x = 96;
  const RECT& area = info.rcWork;
  // On a screen too small for the scaled window (200 % on 1280×800) the window takes the
  // screen's work area at most, so that scrolling reaches every part on the screen.
  const int width = std::min(Scale(kWidth, dpi_x), static_cast<int>(area.right - area.left));
  const int height = std::min(Scale(kHeight, dpi_x), static_cast<int>(area.bottom - area.top));
  // These are screen pixels throughout, with edges turned into position and size. The offset is
  // scaled with the same DPI as the window.
  const views::Point corner = views::PlaceNextTo(
      views::Rect{anchor.left, anchor.top, anchor.right - anchor.left, anchor.bottom - anchor.top},
      width, height,
      views::Rect{area.left, area.top, area.right - area.left, area.bottom - area.top},
      Scale(views::kTrayOffset, dpi_x));
  // SWP_NOACTIVATE leaves the focus alone here; Show decides about it.
  SetWindowPos(window_, HWND_TOPMOST, corner.x, corner.y, width, height, SWP_NOACTIVATE);
  placed_ = true;
  LayOut();  // the size may differ at this monitor's DPI or on a small screen
  Report();
}

UINT MainWindow::Dpi() const {
  // Before the window exists, or if the system gives 0, 96 stands in, so that nothing is scaled by
  // zero.
  const UINT dpi = window_ != nullptr ? GetDpiForWindow(window_) : 96;
  return dpi != 0 ? dpi : 96;
}

void MainWindow::LayOut() {
  // Without the button there is nothing to place yet, and ScrollTo would move a null window.
  if (view_logs_ == nullptr) return;
  // The whole window is the view: the scroll bar, when there is one, takes its part of it.
  RECT frame;
  // The window's rectangle is used because the client area shrinks when the scroll bar appears;
  // measuring that would make the result depend on whether the bar is showing now.
  GetWindowRect(window_, &frame);
  const UINT dpi = Dpi();
  layout_ = views::LayOutStatus(screen_, dpi, frame.right - frame.left, frame.bottom - frame.top,
                                GetSystemMetricsForDpi(SM_CXVSCROLL, dpi));
  ShowScrollBar(window_, SB_VERT, layout_.scrolls() ? TRUE : FALSE);
  SCROLLINFO info{};
  info.cbSize = sizeof info;
  info.fMask = SIF_RANGE | SIF_PAGE;
  info.nMin = 0;
  // The range's end is inclusive, hence the 1. With a content height of 700 and a scroll range of
  // 200, the end is 699 and the page 500, so the thumb's last position is 699 - 500 + 1 = 200,
  // exactly the scroll range.
  info.nMax = layout_.content_height - 1;
  info.nPage = static_cast<UINT>(layout_.content_height - layout_.scroll_range);
  SetScrollInfo(window_, SB_VERT, &info, FALSE);
  SendMessageW(view_logs_, WM_SETFONT, reinterpret_cast<WPARAM>(fonts_.Get(kMediumFont, dpi)),
               FALSE);
  // New content may be shorter: a scroll of 200 becomes 50 when the range drops to 50. The call is
  // needed even when the position stays the same, since it also places the button and redraws the
  // bar.
  ScrollTo(std::clamp(scroll_, 0, layout_.scroll_range));
}

void MainWindow::ScrollTo(int position) {
  // Scrolling goes through here, and the clamp lets callers overshoot: a page of 500 up from 10
  // ends at 0.
  scroll_ = std::clamp(position, 0, layout_.scroll_range);
  SCROLLINFO info{};
  info.cbSize = sizeof info;
  info.fMask = SIF_POS;
  info.nPos = scroll_;
  SetScrollInfo(window_, SB_VERT, &info, TRUE);
  // The cards are merely drawn at another offset, but the button is a real window and has to be
  // moved by the same amount.
  const RECT button = OnWindow(layout_.button, scroll_);
  SetWindowPos(view_logs_, nullptr, button.left, button.top, button.right - button.left,
               button.bottom - button.top, SWP_NOZORDER | SWP_NOACTIVATE);
  InvalidateRect(window_, nullptr, FALSE);
}

void MainWindow::OnScroll(WORD request) {
  SCROLLINFO info{};
  info.cbSize = sizeof info;
  // GetScrollInfo gives the thumb's place in 32 bits, while the message itself carries only 16. It
  // also supplies the page size.
  info.fMask = SIF_ALL;
  GetScrollInfo(window_, SB_VERT, &info);
  const int page = static_cast<int>(info.nPage);
  switch (request) {
    case SB_LINEUP:
      // A third of a wheel step is 16 device-independent pixels, which makes 24 pixels at 144 DPI.
      ScrollTo(scroll_ - Px(kWheelStep / 3));
      break;
    case SB_LINEDOWN:
      ScrollTo(scroll_ + Px(kWheelStep / 3));
      break;
    case SB_PAGEUP:
      ScrollTo(scroll_ - page);
      break;
    case SB_PAGEDOWN:
      ScrollTo(scroll_ + page);
      break;
    case SB_THUMBTRACK:
    case SB_THUMBPOSITION:
      ScrollTo(info.nTrackPos);
      break;
    case SB_TOP:
      ScrollTo(0);
      break;
    case SB_BOTTOM:
      ScrollTo(layout_.scroll_range);
      break;
    default:
      // Other requests, such as the end of a scroll, move nothing and are not reported.
      return;
  }
  Report();
}

void MainWindow::KeepSpinnerTurning() {
  if (Visible() && screen_.badge.icon == views::BadgeIcon::kSpinner) {
    // Setting a timer that already runs just replaces it, so this can be called after any change
    // of the screen or of the visibility.
    SetTimer(window_, kSpinnerTimer, kSpinnerFrameMs, nullptr);
  } else {
    KillTimer(window_, kSpinnerTimer);
  }
}

void MainWindow::Report() const {
  if (!UiReporter::On()) return;
  OrderedJson view = ScreenJson(screen_);
  view["layout"] = LayoutJson(layout_, scroll_);
  RECT button;
  // The button's real place on the screen is reported beside the layout's own rectangle for it.
  GetWindowRect(view_logs_, &button);
  view["button"] = UiReporter::Geometry(button);
  UiReporter::Report("status-view", view);
}

void MainWindow::DrawBadge(HDC dc, const views::Badge& badge, int right, int middle_y) {
  SelectObject(dc, fonts_.Get(kBadgeFont, Dpi()));
  const SIZE text = MeasureText(dc, badge.text);
  const bool has_icon = badge.icon != views::BadgeIcon::kNone;
  const int icon = Px(14);
  // The badge is fixed at its right edge and grows to the left. At 96 DPI a text 50 wide makes 11
  // + 14 + 4 + 50 + 11 = 90 with an icon, and 72 without.
  const int width = Px(11) + (has_icon ? icon + Px(4) : 0) + text.cx + Px(11);
  const int height = Px(22);
  // The bottom is the top plus the full height, so an odd height loses no pixel to the halving: 33
  // around 50 runs from 34 to 67.
  const RECT box{right - width, middle_y - height / 2, right, middle_y - height / 2 + height};
  FillRoundRect(dc, box, height / 2, badge.fill);
  int x = box.left + Px(11);
  if (has_icon) {
    // The angle comes from the clock and not from a frame count, so late or skipped frames do not
    // slow the spinner. A tick count ending in 250 is a quarter turn.
    const double turn = static_cast<double>(GetTickCount64() % 1000) / 1000.0;
    DrawLineIcon(
        dc, badge.icon == views::BadgeIcon::kCheck ? LineIcon::kCircleCheck : LineIcon::kSpinner, x,
        middle_y - icon / 2, icon, badge.text_colour, turn);
    x += icon + Px(4);
  }
  DrawTextIn(dc, badge.text, RECT{x, box.top, box.right, box.bottom},
             DT_SINGLELINE | DT_VCENTER | DT_LEFT, badge.text_colour);
  // Kept for WM_TIMER, which repaints just this area. It is set at each painting and so follows
  // the scroll position.
  badge_rect_ = box;
}

void MainWindow::Paint(HDC dc, const RECT& client) {
  FillRect(dc, client, Colour::kBackground);
  // Positions from the layout go through this, which applies the scroll. A part that skipped it
  // would stand still while the rest moves.
  const auto at = [this](const views::Rect& r) { return OnWindow(r, scroll_); };

  // The header card: icon, name and badge; the description; the claimer.
  const views::HeaderCardLayout& header = layout_.header;
  FillRoundRect(dc, at(header.card), Px(kCardRadius), Colour::kCard, Colour::kBorder);
  const RECT row = at(header.title_row);
  const int row_middle = (row.top + row.bottom) / 2;
  DrawLineIcon(dc, LineIcon::kServer, row.left, row_middle - Px(10), Px(20),
               Colour::kCardForeground);
  SelectObject(dc, fonts_.Get(kTitleFont, Dpi()));
  // The 120 on the right is kept free of the title for the badge.
  DrawTextIn(dc, views::kStatusTitle,
             RECT{row.left + Px(28), row.top, row.right - Px(120), row.bottom},
             DT_SINGLELINE | DT_VCENTER | DT_LEFT, Colour::kCardForeground);
  DrawBadge(dc, screen_.badge, row.right, row_middle);
  SelectObject(dc, fonts_.Get(kTextFont, Dpi()));
  DrawTextIn(dc, views::kStatusDescription, at(header.description),
             DT_SINGLELINE | DT_VCENTER | DT_LEFT | DT_END_ELLIPSIS, Colour::kMutedForeground);
  // The text and its row come from different objects, so both are tested before either is
  // dereferenced. The two cards below do the same.
  if (screen_.claimed_by && header.claimed_row) {
    const RECT line = at(*header.claimed_row);
    SelectObject(dc, fonts_.Get(kTextFont, Dpi()));
    const SIZE label = MeasureText(dc, views::kClaimedByLabel);
    DrawTextIn(dc, views::kClaimedByLabel, line, DT_SINGLELINE | DT_VCENTER | DT_LEFT,
               Colour::kMutedForeground);
    SelectObject(dc, fonts_.Get(kMediumFont, Dpi()));
    // The name is aligned right but may start only 16 past the label, so a long one is shortened
    // with an ellipsis instead of running over it.
    DrawTextIn(dc, *screen_.claimed_by,
               RECT{line.left + label.cx + Px(16), line.top, line.right, line.bottom},
               DT_SINGLELINE | DT_VCENTER | DT_RIGHT | DT_END_ELLIPSIS, Colour::kCardForeground);
  }

  // The claim card: title, hint, the code in monospace on its block.
  if (screen_.claim_code && layout_.claim) {
    const views::ClaimCardLayout& claim = *layout_.claim;
    FillRoundRect(dc, at(claim.card), Px(kCardRadius), Colour::kCard, Colour::kBorder);
    const RECT title = at(claim.title_row);
    DrawLineIcon(dc, LineIcon::kKey, title.left, title.top + Px(4), Px(16),
                 Colour::kCardForeground);
    SelectObject(dc, fonts_.Get(kCardTitleFont, Dpi()));
    DrawTextIn(dc, views::kClaimTitle,
               RECT{title.left + Px(24), title.top, title.right, title.bottom},
               DT_SINGLELINE | DT_VCENTER | DT_LEFT, Colour::kCardForeground);
    SelectObject(dc, fonts_.Get(kTextFont, Dpi()));
    DrawTextIn(dc, views::kClaimHint, at(claim.hint),
               DT_SINGLELINE | DT_VCENTER | DT_LEFT | DT_END_ELLIPSIS, Colour::kMutedForeground);
    const RECT block = at(claim.code_block);
    FillRoundRect(dc, block, Px(kButtonRadius), Colour::kMuted);
    SelectObject(dc, fonts_.Get(kCodeFont, Dpi()));
    SetTextCharacterExtra(dc, Px(12));  // letter-spacing: 0.4em
    DrawTextIn(dc, *screen_.claim_code, block, DT_SINGLELINE | DT_VCENTER | DT_CENTER,
               Colour::kCardForeground);
    // The spacing stays with the DC, so without this the system card's text would be spread out
    // too.
    SetTextCharacterExtra(dc, 0);
  }

  // The system card.
  if (screen_.system_lines && layout_.system) {
    const views::SystemCardLayout& system = *layout_.system;
    FillRoundRect(dc, at(system.card), Px(kCardRadius), Colour::kCard, Colour::kBorder);
    SelectObject(dc, fonts_.Get(kSmallTitleFont, Dpi()));
    DrawTextIn(dc, views::kSystemTitle, at(system.title), DT_SINGLELINE | DT_VCENTER | DT_LEFT,
               Colour::kCardForeground);
    SelectObject(dc, fonts_.Get(kSystemFont, Dpi()));
    // The loop stops at the shorter of the two lists, so neither a line without a place nor a
    // place without a line is read.
    for (std::size_t i = 0; i < screen_.system_lines->size() && i < system.lines.size(); ++i) {
      DrawTextIn(dc, (*screen_.system_lines)[i], at(system.lines[i]),
                 DT_SINGLELINE | DT_VCENTER | DT_LEFT | DT_END_ELLIPSIS, Colour::kMutedForeground);
    }
  }
}

LRESULT MainWindow::Handle(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_PAINT:
      // Drawn off screen first: the spinner redraws many times a second without flicker.
      PaintBuffered(window_, [this](HDC dc, const RECT& client) { Paint(dc, client); });
      return 0;
    case WM_ERASEBKGND:
      return 1;  // WM_PAINT covers every pixel
    case WM_TIMER:
      // Invalidating the badge alone keeps the update region small for each spinner frame.
      if (wparam == kSpinnerTimer) InvalidateRect(window_, &badge_rect_, FALSE);
      return 0;
    case WM_DRAWITEM:
      DrawOutlineButton(*reinterpret_cast<const DRAWITEMSTRUCT*>(lparam), views::kViewLogsLabel,
                        fonts_.Get(kMediumFont, Dpi()), Colour::kBackground, LineIcon::kTerminal,
                        Dpi());
      return TRUE;
    case WM_COMMAND:
      if (LOWORD(wparam) == kViewLogsId && HIWORD(wparam) == BN_CLICKED) {
        (void)call_(page_method::kOpenLogs);  // the answer is ignored, as on the page
      }
      if (LOWORD(wparam) == kViewLogsId && HIWORD(wparam) == BN_SETFOCUS) {
        // Tab reached the button: bring it into view.
        RECT client;
        GetClientRect(window_, &client);
        // The client area starts at 0, so its bottom is the height of the view.
        ScrollTo(views::ScrollToShow(layout_, layout_.button, scroll_, client.bottom));
        Report();
      }
      return 0;
    case WM_VSCROLL:
      OnScroll(LOWORD(wparam));
      return 0;
    case WM_MOUSEWHEEL: {
      const int notches = GET_WHEEL_DELTA_WPARAM(wparam);
      // `notches` holds the raw delta, 120 for one notch, positive when turned away from the user,
      // hence the minus. At 96 DPI one notch up scrolls 48 pixels up, and a delta of 30 from a
      // fine wheel scrolls 12.
      ScrollTo(scroll_ - MulDiv(notches, Px(kWheelStep), WHEEL_DELTA));
      Report();
      return 0;
    }
    case WM_ACTIVATE:
      // A window already hidden when this arrives sets no grace.
      if (LOWORD(wparam) == WA_INACTIVE && Visible()) {
        // Hide clears the grace, so it has to run before FocusLost sets it.
        Hide();
        // Whether the focus went to the icon's click cannot be told (the icon's rectangle is
        // not known everywhere): the next click within the grace is taken for it.
        grace_.FocusLost(std::chrono::steady_clock::now(), true);
      }
      return 0;
    case WM_DPICHANGED: {
      const RECT* suggested = reinterpret_cast<const RECT*>(lparam);
      // The window moves first, since LayOut reads its size. There is no WM_SIZE case here, so the
      // layout has to be run by hand.
      SetWindowPos(window_, nullptr, suggested->left, suggested->top,
                   suggested->right - suggested->left, suggested->bottom - suggested->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      LayOut();
      InvalidateRect(window_, nullptr, TRUE);
      return 0;
    }
    case WM_CLOSE:
      // The default handling would destroy the window; hiding keeps it for the next click on the
      // icon.
      Hide();
      return 0;
    default:
      return DefWindowProcW(window_, message, wparam, lparam);
  }
}

}  // namespace valdry::shell::win32
