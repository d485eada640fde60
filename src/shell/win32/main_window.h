// The main window: the status view (shell/views/status_view_model.h) drawn with GDI in the
// page's palette, sizes and spacing, laid out by shell/views/status_layout.h. Frameless, always
// on top, no taskbar entry, 420×480 device-independent pixels at the DPI of its monitor; when
// the view is taller than that it scrolls (scroll bar, mouse wheel, and Tab to the button
// brings it into view). Hidden at start; it pops up next to the tray icon and hides on Escape
// and when it loses the focus.
// Threads: the user-interface thread only.
#pragma once

#include <windows.h>

#include <functional>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/json.h"
#include "shell/views/focus_loss_grace.h"
#include "shell/views/status_layout.h"
#include "shell/views/status_view_model.h"
#include "shell/win32/page_event.h"
#include "shell/win32/paint.h"
#include "shell/win32/window_class.h"

namespace valdry::shell::win32 {

class MainWindow {
 public:
  // `call` reaches the page contract's methods: GetState for the view, OpenLogs for
  // "View logs".
  MainWindow(HICON icon, PageCall call);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  Result<void> Create();
  HWND Handle() const { return window_; }

  // An event for the view; redraws and asks the state again as the model says.
  void OnEvent(std::string_view event, const OrderedJson& payload);
  // A primary click on the tray icon at `icon`: hides the shown window, otherwise shows it
  // next to the icon, unless that very click took the focus from it a moment ago.
  void Toggle(const RECT& icon);
  // Shows the window where it last was (next to the cursor the first time) and focuses it.
  void ShowAndFocus();
  // Shows the window where it last was, without taking the focus. The first time it has no
  // place yet and goes next to the cursor, as a click on the icon would put it.
  void ShowInPlace();
  void Hide();
  bool Visible() const;

 private:
  friend LRESULT CALLBACK ForwardToObject<MainWindow>(HWND, UINT, WPARAM, LPARAM);
  bool Ready() const { return window_ != nullptr; }
  LRESULT Handle(UINT message, WPARAM wparam, LPARAM lparam);
  void Apply(views::StatusUpdate update);
  void AskState();
  void PlaceNextTo(const RECT& anchor);
  void Show(bool focus);
  void Paint(HDC dc, const RECT& client);
  void DrawBadge(HDC dc, const views::Badge& badge, int right, int middle_y);
  void LayOut();
  void ScrollTo(int position);
  void OnScroll(WORD request);
  void Report() const;
  void KeepSpinnerTurning();
  UINT Dpi() const;
  int Px(double dips) const { return Scale(dips, Dpi()); }

  HICON icon_;
  PageCall call_;
  HWND window_ = nullptr;
  HWND view_logs_ = nullptr;
  views::StatusViewModel model_;
  views::StatusScreen screen_;
  FontCache fonts_;
  views::StatusLayout layout_;
  int scroll_ = 0;     // how far the view is scrolled down, in pixels
  RECT badge_rect_{};  // where the badge was drawn: the spinner redraws only it
  bool placed_ = false;
  views::FocusLossGrace grace_;
};

}  // namespace valdry::shell::win32
