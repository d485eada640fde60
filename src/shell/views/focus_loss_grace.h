// Which click on the tray icon the main window ignores after it hid on a focus loss. A click
// on the icon takes the focus from the shown main window before the icon sees the click: the
// window hides on the focus loss, and the click that follows must not show it again. Exactly
// that click is swallowed: not a later one, and none when the focus went elsewhere (the
// pointer was not on the icon). Pure logic, no toolkit types: the Qt and Win32 shells share it.
// Threads: the owner's (the user-interface thread); no locking.
#pragma once

#include <chrono>

namespace valdry::shell::views {

// How long after a focus loss a click on the tray icon may still be the one that took the
// focus: the toolkit delivers the click right after the focus change.
inline constexpr std::chrono::milliseconds kFocusLossGrace{400};

class FocusLossGrace {
 public:
  using Clock = std::chrono::steady_clock;

  // The main window hid because it lost the focus at `now`. `pointer_on_icon`: whether the
  // pointer was on the tray icon then; where the shell cannot tell, it passes true.
  void FocusLost(Clock::time_point now, bool pointer_on_icon);
  // The window was hidden or shown for another reason: no click is swallowed.
  void Clear();
  // A primary click on the icon at `now` while the window is hidden: true when it is the click
  // that took the focus, and then the grace is spent.
  bool SwallowClick(Clock::time_point now);

 private:
  bool armed_ = false;
  Clock::time_point lost_at_{};
};

}  // namespace valdry::shell::views
