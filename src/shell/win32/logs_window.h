// The logs window, "Valdry · Logs": the logs view (shell/views/logs_view_model.h) drawn
// natively in the page's palette. A bar with the heading, the counter, the filter field, the
// autoscroll switch and "Clear"; below it the list (log_list.h), whose long lines wrap at any
// character as on the page and which draws only the rows in view. Framed, resizable (at least
// 600×400), in the taskbar, 900×600 device-independent pixels at first; closing hides it.
// Threads: the user-interface thread only.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "shell/views/logs_view_model.h"
#include "shell/win32/log_list.h"
#include "shell/win32/page_event.h"
#include "shell/win32/paint.h"
#include "shell/win32/window_class.h"

namespace valdry::shell::win32 {

class LogsWindow {
 public:
  // `call` reaches the page contract's methods: GetLogs, called once when the window opens.
  LogsWindow(HICON icon, PageCall call);
  ~LogsWindow();
  LogsWindow(const LogsWindow&) = delete;
  LogsWindow& operator=(const LogsWindow&) = delete;

  // Creates the window, fills it from GetLogs and shows it; a new window is not explicitly
  // focused.
  Result<void> Create();
  // Shows the existing window and focuses it.
  void ShowAndFocus();
  HWND Handle() const { return window_; }

  // Events in arrival order; the list and the bar are brought up to date once for them all.
  void OnEvents(const std::vector<PageEvent>& events);

 private:
  friend LRESULT CALLBACK ForwardToObject<LogsWindow>(HWND, UINT, WPARAM, LPARAM);
  bool Ready() const { return list_ != nullptr; }
  LRESULT Handle(UINT message, WPARAM wparam, LPARAM lparam);
  void Apply(views::LogsUpdate update);
  void LayOut();
  void PaintBar(HDC dc);
  void ApplyFonts();
  void Report() const;
  UINT Dpi() const;
  int Px(double dips) const { return Scale(dips, Dpi()); }

  HICON icon_;
  PageCall call_;
  views::LogsViewModel model_;
  HWND window_ = nullptr;
  std::unique_ptr<LogList> list_;
  HWND filter_ = nullptr;
  HWND autoscroll_ = nullptr;
  HWND clear_ = nullptr;
  HBRUSH muted_brush_ = nullptr;  // the filter field's background
  HBRUSH bar_brush_ = nullptr;    // behind the autoscroll switch
  FontCache fonts_;
};

}  // namespace valdry::shell::win32
