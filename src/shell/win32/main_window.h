// The main window: the status view (shell/views/status_view_model.h) drawn with GDI in the
// page's palette, sizes and spacing. Frameless, always on top, no taskbar entry, 420×480
// device-independent pixels at the DPI of its monitor; hidden at start; it pops up next to the
// tray icon and hides on Escape and when it loses the focus.
// Threads: the user-interface thread only.
#pragma once

#include <windows.h>

#include <functional>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/json.h"
#include "shell/views/focus_loss_grace.h"
#include "shell/views/status_view_model.h"
#include "shell/win32/paint.h"
#include "shell/win32/window_class.h"

namespace valdry::shell::win32 {

class MainWindow {
 public:
  // `get_state` is the service's GetState; `open_logs` what "View logs" does.
  MainWindow(HICON icon, std::function<OrderedJson()> get_state, std::function<void()> open_logs);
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
  void Hide();
  bool Visible() const;

 private:
  friend LRESULT CALLBACK ForwardToObject<MainWindow>(HWND, UINT, WPARAM, LPARAM);
  bool Ready() const { return window_ != nullptr; }
  LRESULT Handle(UINT message, WPARAM wparam, LPARAM lparam);
  void Apply(views::StatusUpdate update);
  void AskState();
  void PlaceNextTo(const RECT& anchor);
  void Paint(HDC dc, const RECT& client);
  void DrawBadge(HDC dc, const views::Badge& badge, int right, int middle_y);
  void LayOut();
  void Report() const;
  void KeepSpinnerTurning();
  UINT Dpi() const;
  int Px(double dips) const { return Scale(dips, Dpi()); }

  HICON icon_;
  std::function<OrderedJson()> get_state_;
  std::function<void()> open_logs_;
  HWND window_ = nullptr;
  HWND view_logs_ = nullptr;
  views::StatusViewModel model_;
  views::StatusScreen screen_;
  FontCache fonts_;
  RECT badge_rect_{};  // where the badge was drawn: the spinner redraws only it
  bool placed_ = false;
  views::FocusLossGrace grace_;
};

}  // namespace valdry::shell::win32
