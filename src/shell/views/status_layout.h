// Where each part of the main window's status view goes, in pixels, for a screen of the view
// (status_view_model.h), a DPI and the window's client size: the cards and their rows top to
// bottom with the page's spacing, then the "View logs" button. When the parts are taller than
// the window, the view scrolls, as the page does: the layout then leaves room for a vertical
// scroll bar at the right and says how far the view scrolls, so that every part can be brought
// into view. Rectangles are in the view's own coordinates (scrolled to the top); the window
// subtracts its scroll position when it draws. Pure geometry, no toolkit types.
// Threads: any (no state).
#pragma once

#include <optional>
#include <vector>

#include "shell/views/placement.h"
#include "shell/views/status_view_model.h"

namespace valdry::shell::views {

// The main window's size in device-independent pixels (96 per inch).
inline constexpr int kMainWindowWidth = 420;
inline constexpr int kMainWindowHeight = 480;

// A length in device-independent pixels at `dpi`, rounded to the nearest pixel.
int DipsToPixels(double dips, unsigned dpi);

struct HeaderCardLayout {
  Rect card;
  Rect title_row;    // the server icon and "Valdry" at the left, the badge at the right
  Rect description;  // "ORVI companion · listens on MQTT"
  std::optional<Rect> claimed_row;  // "Claimed by" at the left, the name at the right
};

struct ClaimCardLayout {
  Rect card;
  Rect title_row;  // the key icon and "Claim this device"
  Rect hint;
  Rect code_block;  // the code, centred on the muted block
};

struct SystemCardLayout {
  Rect card;
  Rect title;
  std::vector<Rect> lines;  // one per system line
};

struct StatusLayout {
  HeaderCardLayout header;
  std::optional<ClaimCardLayout> claim;
  std::optional<SystemCardLayout> system;
  Rect button;  // "View logs", the full width
  // The height of everything, the view's padding below the button included.
  int content_height = 0;
  // The width the parts are laid out in: the client width, less the scroll bar's when the
  // view scrolls.
  int content_width = 0;
  // How far the view scrolls: 0 when everything fits.
  int scroll_range = 0;
  bool scrolls() const { return scroll_range > 0; }
};

// The layout of `screen` at `dpi` in a client area of `client_width` × `client_height`
// pixels; `scroll_bar_width` is the width a vertical scroll bar takes at that DPI.
StatusLayout LayOutStatus(const StatusScreen& screen, unsigned dpi, int client_width,
                          int client_height, int scroll_bar_width);

// The scroll position that shows the whole of `rect` (or its top, when it is taller than the
// view), moving as little as possible from `position`, within 0..scroll_range.
int ScrollToShow(const StatusLayout& layout, const Rect& rect, int position, int client_height);

}  // namespace valdry::shell::views
