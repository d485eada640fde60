// Drawing helpers of the Win32 windows: the page's sizes in device-independent pixels scaled to
// a window's DPI, its fonts, its colours, text drawn as plain text (no '&' mnemonics), the
// rounded boxes of cards, badges and buttons, the page's five line icons, and WM_PAINT drawn
// off screen.
// Threads: the user-interface thread only.
#pragma once

#include <windows.h>

#include <functional>
#include <optional>
#include <string_view>

#include "shell/views/palette.h"

namespace valdry::shell::win32 {

// A length in device-independent pixels (96 per inch) at `dpi`.
int Scale(double dips, UINT dpi);

COLORREF ToColorRef(views::Colour colour);

enum class FontFace { kSans, kMono };

// One font of the page: its face, size in pixels at 96 DPI, and weight (400, 500, 600).
struct FontSpec {
  FontFace face = FontFace::kSans;
  double size = 14;
  int weight = 400;
  bool italic = false;
};

// The fonts a window uses, made for its DPI; made again when the DPI changes.
class FontCache {
 public:
  FontCache() = default;
  FontCache(const FontCache&) = delete;
  FontCache& operator=(const FontCache&) = delete;
  ~FontCache();

  HFONT Get(const FontSpec& spec, UINT dpi);
  void Clear();

 private:
  struct Entry {
    FontSpec spec;
    UINT dpi = 0;
    HFONT font = nullptr;
  };
  static constexpr int kMaxFonts = 16;
  Entry entries_[kMaxFonts];
  int count_ = 0;
};

// A rectangle with rounded corners (radius in pixels), filled and optionally outlined.
void FillRoundRect(HDC dc, const RECT& rect, int radius, views::Colour fill);
void FillRoundRect(HDC dc, const RECT& rect, int radius, views::Colour fill, views::Colour border);
void FillRect(HDC dc, const RECT& rect, views::Colour fill);

// UTF-8 text in `rect` with DrawTextW `format` (DT_NOPREFIX is always added).
void DrawTextIn(HDC dc, std::string_view text, RECT rect, UINT format, views::Colour colour);
// The width and height the text takes in the selected font.
SIZE MeasureText(HDC dc, std::string_view text);

enum class LineIcon { kServer, kCircleCheck, kSpinner, kKey, kTerminal };

// Strokes an icon of the page (a 24-unit square) into the square at (x, y) of side `size`
// pixels; the spinner is turned by `turn` (0 to 1, a full turn).
void DrawLineIcon(HDC dc, LineIcon icon, int x, int y, int size, views::Colour colour,
                  double turn = 0);

// An owner-drawn BUTTON as the page's small outline button: rounded, its border in the input
// colour (the ring's while it has the keyboard focus), the accent while pressed, the label
// centred in `font` with `icon` before it if any; `behind` fills the corners.
void DrawOutlineButton(const DRAWITEMSTRUCT& item, std::string_view label, HFONT font,
                       views::Colour behind, std::optional<LineIcon> icon, UINT dpi);

// Answers WM_PAINT for `window`: `paint` draws the whole client area (at 0, 0) into an
// off-screen bitmap, which is then copied to the window at once, so that frequent redraws
// (scrolling, a spinner) do not flicker.
void PaintBuffered(HWND window, const std::function<void(HDC dc, const RECT& client)>& paint);

}  // namespace valdry::shell::win32
