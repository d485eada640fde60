// The list area of the logs window: the rows the logs view shows (shell/views/logs_view_model.h)
// drawn as the page draws them (the time, the level in its column, and the message with its
// attributes wrapping at any character), or the view's empty text. Row heights come from
// shell/views/log_layout.h, measured once per width; only the rows in view are drawn. Scrolls
// with its scroll bar, the mouse wheel and the arrow, page, Home and End keys.
// Threads: the user-interface thread only.
#pragma once

#include <windows.h>

#include <memory>

#include "common/error.h"
#include "shell/views/log_layout.h"
#include "shell/views/logs_view_model.h"
#include "shell/win32/paint.h"
#include "shell/win32/window_class.h"

namespace valdry::shell::win32 {

class LogList {
 public:
  // The list reads `model`, which outlives it.
  explicit LogList(const views::LogsViewModel& model);
  ~LogList();
  LogList(const LogList&) = delete;
  LogList& operator=(const LogList&) = delete;

  Result<void> Create(HWND parent, int id);
  HWND Handle() const { return window_; }

  // The model's rows may have changed: places them, then shows the bottom when asked.
  void Update(bool scroll_to_bottom);
  // The number of lines the shown row takes at the current width.
  int LinesOf(std::size_t row) const;

 private:
  friend LRESULT CALLBACK ForwardToObject<LogList>(HWND, UINT, WPARAM, LPARAM);
  bool Ready() const { return window_ != nullptr; }
  LRESULT Handle(UINT message, WPARAM wparam, LPARAM lparam);
  void Measure();
  void ScrollTo(int position);
  void Paint(HDC dc, const RECT& client);
  void PaintRow(HDC dc, std::size_t row, int top);
  int ClientHeight() const;
  UINT Dpi() const;
  int Px(double dips) const { return Scale(dips, Dpi()); }

  class GdiMeasure;

  const views::LogsViewModel& model_;
  HWND window_ = nullptr;
  FontCache fonts_;
  std::unique_ptr<GdiMeasure> measure_;
  views::LogListLayout layout_;
  int text_left_ = 0;  // where the message starts
  int scroll_ = 0;
};

}  // namespace valdry::shell::win32
