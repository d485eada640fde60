// Where the main window goes when the tray icon shows it: next to the icon, on the side of
// the screen's middle, kept inside the screen. Pure geometry, no toolkit types: the Qt and the
// Win32 shells share it.
// Threads: any (no state).
#pragma once

namespace valdry::shell::views {

// The main window's distance from the tray icon.
inline constexpr int kTrayOffset = 5;

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

struct Point {
  int x = 0;
  int y = 0;
  bool operator==(const Point&) const = default;
};

// The top-left corner for a window of `width` × `height` next to `icon` with `offset` pixels
// between them: below an icon in the upper half of `screen`, above one in the lower half,
// centred on the icon horizontally; then moved as little as needed to lie inside `screen`.
// Where the tray cannot tell the icon's place, the caller passes the pointer's position as a
// 1×1 rectangle.
Point PlaceNextTo(const Rect& icon, int width, int height, const Rect& screen, int offset);

}  // namespace valdry::shell::views
