#include "shell/views/placement.h"

#include <algorithm>

namespace valdry::shell::views {
namespace {

// Moves `start` so that [start, start + length) lies within [low, low + span); a window
// larger than the span starts at `low`.
int Clamp(int start, int length, int low, int span) {
  return std::max(low, std::min(start, low + span - length));
}

}  // namespace

Point PlaceNextTo(const Rect& icon, int width, int height, const Rect& screen, int offset) {
  const int icon_middle_y = icon.y + icon.height / 2;
  const bool upper_half = icon_middle_y < screen.y + screen.height / 2;
  const int y = upper_half ? icon.y + icon.height + offset : icon.y - offset - height;
  const int x = icon.x + icon.width / 2 - width / 2;
  return Point{Clamp(x, width, screen.x, screen.width), Clamp(y, height, screen.y, screen.height)};
}

}  // namespace valdry::shell::views
