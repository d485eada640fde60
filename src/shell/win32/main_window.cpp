#include "shell/win32/main_window.h"

#include <shellscalingapi.h>

#include <algorithm>
#include <chrono>

#include "common/win_text_windows.h"
#include "shell/views/placement.h"
#include "shell/win32/ui_reporter.h"
#include "shell/win32/window_class.h"

namespace valdry::shell::win32 {
namespace {

using views::Colour;

constexpr wchar_t kClassName[] = L"ValdryMainWindow";
constexpr int kViewLogsId = 1;
constexpr UINT_PTR kSpinnerTimer = 1;
constexpr UINT kSpinnerFrameMs = 40;

// The page's measures, in device-independent pixels.
constexpr double kWidth = 420, kHeight = 480;
constexpr double kPadding = 16, kGap = 12;  // the view's padding, between the cards
constexpr double kCardPadding = 24, kCardRadius = 10;
constexpr double kHeaderRow = 22;                    // the title row: the badge is its tallest
constexpr double kDescriptionGap = 6, kLine14 = 20;  // 0.875rem text: 1.25rem lines
constexpr double kButtonHeight = 36, kButtonRadius = 8;

const FontSpec kTitleFont{FontFace::kSans, 18, 600};
const FontSpec kTextFont{FontFace::kSans, 14, 400};
const FontSpec kMediumFont{FontFace::kSans, 14, 500};
const FontSpec kCardTitleFont{FontFace::kSans, 16, 600};
const FontSpec kSmallTitleFont{FontFace::kSans, 14, 600};
const FontSpec kBadgeFont{FontFace::kSans, 12, 600};
const FontSpec kCodeFont{FontFace::kMono, 30, 400};
const FontSpec kSystemFont{FontFace::kMono, 12, 400};

// The vertical places of the cards for a screen, top to bottom, in device-independent pixels.
struct Layout {
  double header_top = kPadding, header_height = 0;
  double claim_top = 0, claim_height = 0;  // no claim card when 0
  double system_top = 0, system_height = 0;
  double button_top = 0;
};

Layout LayOutScreen(const views::StatusScreen& screen) {
  Layout layout;
  layout.header_height = kCardPadding + kHeaderRow + kDescriptionGap + kLine14 + 12;
  if (screen.claimed_by) layout.header_height += kLine14 + kCardPadding;
  double y = layout.header_top + layout.header_height + kGap;
  if (screen.claim_code) {
    layout.claim_top = y;
    layout.claim_height = (kCardPadding + 24 + kDescriptionGap + kLine14 + 8) + (68 + kCardPadding);
    y += layout.claim_height + kGap;
  }
  if (screen.system_lines) {
    const double lines = static_cast<double>(screen.system_lines->size());
    layout.system_top = y;
    layout.system_height =
        (kCardPadding + kLine14 + 8) + (lines * 16 + std::max(0.0, lines - 1) * 4 + kCardPadding);
    y += layout.system_height + kGap;
  }
  layout.button_top = y;
  return layout;
}

OrderedJson ScreenJson(const views::StatusScreen& screen) {
  OrderedJson system = nullptr;
  if (screen.system_lines) system = *screen.system_lines;
  return OrderedJson{
      {"badge", screen.badge.text},
      {"claimed_by", screen.claimed_by ? OrderedJson(*screen.claimed_by) : OrderedJson(nullptr)},
      {"claim_code", screen.claim_code ? OrderedJson(*screen.claim_code) : OrderedJson(nullptr)},
      {"system", system},
  };
}

bool SameScreen(const views::StatusScreen& a, const views::StatusScreen& b) {
  return a.badge == b.badge && a.claimed_by == b.claimed_by && a.claim_code == b.claim_code &&
         a.system_lines == b.system_lines;
}

}  // namespace

MainWindow::MainWindow(HICON icon, std::function<OrderedJson()> get_state,
                       std::function<void()> open_logs)
    : icon_(icon), get_state_(std::move(get_state)), open_logs_(std::move(open_logs)) {}

MainWindow::~MainWindow() {
  if (window_ != nullptr) DestroyWindow(window_);
}

Result<void> MainWindow::Create() {
  if (auto registered = RegisterWindowClass(kClassName, ForwardToObject<MainWindow>, icon_);
      !registered.ok()) {
    return registered.error();
  }
  window_ = CreateWindowExW(WS_EX_TOOLWINDOW | WS_EX_TOPMOST | WS_EX_CONTROLPARENT, kClassName,
                            L"Valdry", WS_POPUP | WS_CLIPCHILDREN, 0, 0, Scale(kWidth, 96),
                            Scale(kHeight, 96), nullptr, nullptr, GetModuleHandleW(nullptr), this);
  if (window_ == nullptr) {
    return Error("create the main window: " + win::ErrorText(GetLastError()));
  }
  view_logs_ =
      CreateWindowExW(0, L"BUTTON", win::Widen(views::kViewLogsLabel).c_str(),
                      WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_OWNERDRAW, 0, 0, 0, 0, window_,
                      reinterpret_cast<HMENU>(kViewLogsId), GetModuleHandleW(nullptr), nullptr);
  AskState();
  return Ok();
}

void MainWindow::OnEvent(std::string_view event, const OrderedJson& payload) {
  Apply(model_.OnEvent(event, payload));
}

void MainWindow::AskState() { Apply(model_.OnStateAnswer(get_state_())); }

void MainWindow::Apply(views::StatusUpdate update) {
  if (update.ask_state) {
    AskState();
    return;
  }
  if (!update.redraw) return;
  views::StatusScreen screen = model_.Screen();
  if (SameScreen(screen, screen_)) return;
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
  if (grace_.SwallowClick(std::chrono::steady_clock::now())) return;
  PlaceNextTo(icon);
  ShowAndFocus();
}

void MainWindow::ShowAndFocus() {
  if (!placed_) {
    POINT cursor{};
    GetCursorPos(&cursor);
    PlaceNextTo(RECT{cursor.x, cursor.y, cursor.x + 1, cursor.y + 1});
  }
  ShowWindow(window_, SW_SHOW);
  SetForegroundWindow(window_);
  SetFocus(window_);  // the button shows its focus ring once Tab reaches it, as on the page
  KeepSpinnerTurning();
  UiReporter::Report("main-window", OrderedJson{{"visible", true},
                                                {"geometry", UiReporter::WindowGeometry(window_)}});
}

void MainWindow::Hide() {
  if (!Visible()) return;
  grace_.Clear();
  ShowWindow(window_, SW_HIDE);
  KillTimer(window_, kSpinnerTimer);
  UiReporter::Report("main-window", OrderedJson{{"visible", false},
                                                {"geometry", UiReporter::WindowGeometry(window_)}});
}

void MainWindow::PlaceNextTo(const RECT& anchor) {
  HMONITOR monitor = MonitorFromRect(&anchor, MONITOR_DEFAULTTONEAREST);
  MONITORINFO info{};
  info.cbSize = sizeof info;
  GetMonitorInfoW(monitor, &info);
  UINT dpi_x = 96, dpi_y = 96;
  if (FAILED(GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &dpi_x, &dpi_y))) dpi_x = 96;
  const int width = Scale(kWidth, dpi_x);
  const int height = Scale(kHeight, dpi_x);
  const RECT& area = info.rcWork;
  const views::Point corner = views::PlaceNextTo(
      views::Rect{anchor.left, anchor.top, anchor.right - anchor.left, anchor.bottom - anchor.top},
      width, height,
      views::Rect{area.left, area.top, area.right - area.left, area.bottom - area.top},
      Scale(views::kTrayOffset, dpi_x));
  SetWindowPos(window_, HWND_TOPMOST, corner.x, corner.y, width, height, SWP_NOACTIVATE);
  placed_ = true;
}

UINT MainWindow::Dpi() const {
  const UINT dpi = window_ != nullptr ? GetDpiForWindow(window_) : 96;
  return dpi != 0 ? dpi : 96;
}

void MainWindow::LayOut() {
  if (view_logs_ == nullptr) return;
  const Layout layout = LayOutScreen(screen_);
  SetWindowPos(view_logs_, nullptr, Px(kPadding), Px(layout.button_top), Px(kWidth - 2 * kPadding),
               Px(kButtonHeight), SWP_NOZORDER | SWP_NOACTIVATE);
  SendMessageW(view_logs_, WM_SETFONT, reinterpret_cast<WPARAM>(fonts_.Get(kMediumFont, Dpi())),
               FALSE);
}

void MainWindow::KeepSpinnerTurning() {
  if (Visible() && screen_.badge.icon == views::BadgeIcon::kSpinner) {
    SetTimer(window_, kSpinnerTimer, kSpinnerFrameMs, nullptr);
  } else {
    KillTimer(window_, kSpinnerTimer);
  }
}

void MainWindow::Report() const {
  if (UiReporter::On()) UiReporter::Report("status-view", ScreenJson(screen_));
}

void MainWindow::DrawBadge(HDC dc, const views::Badge& badge, int right, int middle_y) {
  SelectObject(dc, fonts_.Get(kBadgeFont, Dpi()));
  const SIZE text = MeasureText(dc, badge.text);
  const bool has_icon = badge.icon != views::BadgeIcon::kNone;
  const int icon = Px(14);
  const int width = Px(11) + (has_icon ? icon + Px(4) : 0) + text.cx + Px(11);
  const int height = Px(22);
  const RECT box{right - width, middle_y - height / 2, right, middle_y - height / 2 + height};
  FillRoundRect(dc, box, height / 2, badge.fill);
  int x = box.left + Px(11);
  if (has_icon) {
    const double turn = static_cast<double>(GetTickCount64() % 1000) / 1000.0;
    DrawLineIcon(
        dc, badge.icon == views::BadgeIcon::kCheck ? LineIcon::kCircleCheck : LineIcon::kSpinner, x,
        middle_y - icon / 2, icon, badge.text_colour, turn);
    x += icon + Px(4);
  }
  DrawTextIn(dc, badge.text, RECT{x, box.top, box.right, box.bottom},
             DT_SINGLELINE | DT_VCENTER | DT_LEFT, badge.text_colour);
  badge_rect_ = box;
}

void MainWindow::Paint(HDC dc, const RECT& client) {
  FillRect(dc, client, Colour::kBackground);
  const Layout layout = LayOutScreen(screen_);
  const int left = Px(kPadding);
  const int right = client.right - Px(kPadding);
  const int inner_left = left + Px(kCardPadding);
  const int inner_right = right - Px(kCardPadding);

  // The header card: icon, name and badge; the description; the claimer.
  int top = Px(layout.header_top);
  FillRoundRect(dc, RECT{left, top, right, top + Px(layout.header_height)}, Px(kCardRadius),
                Colour::kCard, Colour::kBorder);
  const int row_top = top + Px(kCardPadding);
  const int row_middle = row_top + Px(kHeaderRow) / 2;
  DrawLineIcon(dc, LineIcon::kServer, inner_left, row_middle - Px(10), Px(20),
               Colour::kCardForeground);
  SelectObject(dc, fonts_.Get(kTitleFont, Dpi()));
  DrawTextIn(dc, views::kStatusTitle,
             RECT{inner_left + Px(28), row_top, inner_right - Px(120), row_top + Px(kHeaderRow)},
             DT_SINGLELINE | DT_VCENTER | DT_LEFT, Colour::kCardForeground);
  DrawBadge(dc, screen_.badge, inner_right, row_middle);
  const int description_top = row_top + Px(kHeaderRow + kDescriptionGap);
  SelectObject(dc, fonts_.Get(kTextFont, Dpi()));
  DrawTextIn(dc, views::kStatusDescription,
             RECT{inner_left, description_top, inner_right, description_top + Px(kLine14)},
             DT_SINGLELINE | DT_VCENTER | DT_LEFT | DT_END_ELLIPSIS, Colour::kMutedForeground);
  if (screen_.claimed_by) {
    const int claimed_top = description_top + Px(kLine14 + 12);
    const RECT line{inner_left, claimed_top, inner_right, claimed_top + Px(kLine14)};
    SelectObject(dc, fonts_.Get(kTextFont, Dpi()));
    const SIZE label = MeasureText(dc, views::kClaimedByLabel);
    DrawTextIn(dc, views::kClaimedByLabel, line, DT_SINGLELINE | DT_VCENTER | DT_LEFT,
               Colour::kMutedForeground);
    SelectObject(dc, fonts_.Get(kMediumFont, Dpi()));
    DrawTextIn(dc, *screen_.claimed_by,
               RECT{line.left + label.cx + Px(16), line.top, line.right, line.bottom},
               DT_SINGLELINE | DT_VCENTER | DT_RIGHT | DT_END_ELLIPSIS, Colour::kCardForeground);
  }

  // The claim card: title, hint, the code in monospace on its block.
  if (screen_.claim_code) {
    top = Px(layout.claim_top);
    FillRoundRect(dc, RECT{left, top, right, top + Px(layout.claim_height)}, Px(kCardRadius),
                  Colour::kCard, Colour::kBorder);
    const int title_top = top + Px(kCardPadding);
    DrawLineIcon(dc, LineIcon::kKey, inner_left, title_top + Px(4), Px(16),
                 Colour::kCardForeground);
    SelectObject(dc, fonts_.Get(kCardTitleFont, Dpi()));
    DrawTextIn(dc, views::kClaimTitle,
               RECT{inner_left + Px(24), title_top, inner_right, title_top + Px(24)},
               DT_SINGLELINE | DT_VCENTER | DT_LEFT, Colour::kCardForeground);
    const int hint_top = title_top + Px(24 + kDescriptionGap);
    SelectObject(dc, fonts_.Get(kTextFont, Dpi()));
    DrawTextIn(dc, views::kClaimHint, RECT{inner_left, hint_top, inner_right, hint_top + Px(20)},
               DT_SINGLELINE | DT_VCENTER | DT_LEFT | DT_END_ELLIPSIS, Colour::kMutedForeground);
    const int block_top = hint_top + Px(kLine14 + 8);
    const RECT block{inner_left, block_top, inner_right, block_top + Px(68)};
    FillRoundRect(dc, block, Px(kButtonRadius), Colour::kMuted);
    SelectObject(dc, fonts_.Get(kCodeFont, Dpi()));
    SetTextCharacterExtra(dc, Px(12));  // letter-spacing: 0.4em
    DrawTextIn(dc, *screen_.claim_code, block, DT_SINGLELINE | DT_VCENTER | DT_CENTER,
               Colour::kCardForeground);
    SetTextCharacterExtra(dc, 0);
  }

  // The system card.
  if (screen_.system_lines) {
    top = Px(layout.system_top);
    FillRoundRect(dc, RECT{left, top, right, top + Px(layout.system_height)}, Px(kCardRadius),
                  Colour::kCard, Colour::kBorder);
    const int title_top = top + Px(kCardPadding);
    SelectObject(dc, fonts_.Get(kSmallTitleFont, Dpi()));
    DrawTextIn(dc, views::kSystemTitle,
               RECT{inner_left, title_top, inner_right, title_top + Px(kLine14)},
               DT_SINGLELINE | DT_VCENTER | DT_LEFT, Colour::kCardForeground);
    SelectObject(dc, fonts_.Get(kSystemFont, Dpi()));
    int line_top = title_top + Px(kLine14 + 8);
    for (const std::string& line : *screen_.system_lines) {
      DrawTextIn(dc, line, RECT{inner_left, line_top, inner_right, line_top + Px(16)},
                 DT_SINGLELINE | DT_VCENTER | DT_LEFT | DT_END_ELLIPSIS, Colour::kMutedForeground);
      line_top += Px(20);
    }
  }
}

LRESULT MainWindow::Handle(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_PAINT: {
      PAINTSTRUCT paint;
      HDC dc = BeginPaint(window_, &paint);
      RECT client;
      GetClientRect(window_, &client);
      // Drawn off screen first: the spinner redraws many times a second without flicker.
      HDC buffer = CreateCompatibleDC(dc);
      HBITMAP bitmap = CreateCompatibleBitmap(dc, client.right, client.bottom);
      HGDIOBJ old_bitmap = SelectObject(buffer, bitmap);
      Paint(buffer, client);
      BitBlt(dc, 0, 0, client.right, client.bottom, buffer, 0, 0, SRCCOPY);
      SelectObject(buffer, old_bitmap);
      DeleteObject(bitmap);
      DeleteDC(buffer);
      EndPaint(window_, &paint);
      return 0;
    }
    case WM_ERASEBKGND:
      return 1;  // WM_PAINT covers every pixel
    case WM_TIMER:
      if (wparam == kSpinnerTimer) InvalidateRect(window_, &badge_rect_, FALSE);
      return 0;
    case WM_DRAWITEM:
      DrawOutlineButton(*reinterpret_cast<const DRAWITEMSTRUCT*>(lparam), views::kViewLogsLabel,
                        fonts_.Get(kMediumFont, Dpi()), Colour::kBackground, LineIcon::kTerminal,
                        Dpi());
      return TRUE;
    case WM_COMMAND:
      if (LOWORD(wparam) == kViewLogsId && HIWORD(wparam) == BN_CLICKED) open_logs_();
      return 0;
    case WM_ACTIVATE:
      if (LOWORD(wparam) == WA_INACTIVE && Visible()) {
        Hide();
        // Whether the focus went to the icon's click cannot be told (the icon's rectangle is
        // not known everywhere): the next click within the grace is taken for it.
        grace_.FocusLost(std::chrono::steady_clock::now(), true);
      }
      return 0;
    case WM_DPICHANGED: {
      const RECT* suggested = reinterpret_cast<const RECT*>(lparam);
      SetWindowPos(window_, nullptr, suggested->left, suggested->top,
                   suggested->right - suggested->left, suggested->bottom - suggested->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      LayOut();
      InvalidateRect(window_, nullptr, TRUE);
      return 0;
    }
    case WM_CLOSE:
      Hide();
      return 0;
    default:
      return DefWindowProcW(window_, message, wparam, lparam);
  }
}

}  // namespace valdry::shell::win32
