/*
 * Turns the page's palette colours, sizes, fonts and icons into GDI calls on a device context that
 * the caller supplies. PaintBuffered wraps a whole repaint: it hands its callback an off-screen
 * context, and the other functions can draw into that. Text is measured and drawn in whatever font
 * is selected, so the caller selects one from FontCache first. Brushes and pens live only for one
 * call or one icon, while fonts stay in the cache until it is cleared.
 */
#include "shell/win32/paint.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "common/win_text_windows.h"

namespace valdry::shell::win32 {

// Rounds to the nearest pixel, halves away from zero: 14 at 120 DPI is 17.5 and gives 18, and 8 at
// 144 DPI gives 12.
int Scale(double dips, UINT dpi) { return static_cast<int>(std::lround(dips * dpi / 96.0)); }

COLORREF ToColorRef(views::Colour colour) {
  const views::Rgb rgb = views::RgbOf(colour);
  return RGB(rgb.r, rgb.g, rgb.b);
}

FontCache::~FontCache() { Clear(); }

// Returns a font that the cache keeps owning, so callers must not delete it. The DPI is part of
// the key, so the same spec at 96 and at 144 DPI takes two entries. Call this again for each use
// instead of keeping the handle, because a later call may empty the cache.
HFONT FontCache::Get(const FontSpec& spec, UINT dpi) {
  for (int i = 0; i < count_; ++i) {
    const Entry& entry = entries_[i];
    if (entry.dpi == dpi && entry.spec.face == spec.face && entry.spec.size == spec.size &&
        entry.spec.weight == spec.weight && entry.spec.italic == spec.italic) {
      return entry.font;
    }
  }
  // The page's stacks, as far as Windows has them: Segoe UI for text, Consolas for code; the
  // font mapper picks the nearest face of the same pitch where one is missing.
  const bool mono = spec.face == FontFace::kMono;
  // The negative height asks for the character height without internal leading, which is how CSS
  // sizes a font; a positive one would mean the whole cell and give smaller letters.
  HFONT font =
      CreateFontW(-Scale(spec.size, dpi), 0, 0, 0, spec.weight, spec.italic, FALSE, FALSE,
                  DEFAULT_CHARSET, OUT_TT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY,
                  static_cast<BYTE>((mono ? FIXED_PITCH | FF_MODERN : VARIABLE_PITCH | FF_SWISS)),
                  mono ? L"Consolas" : L"Segoe UI");
  // A full cache is emptied as a whole: the 17th distinct font deletes the 16 before it and
  // becomes entry 0.
  if (count_ == kMaxFonts) Clear();
  entries_[count_++] = Entry{spec, dpi, font};
  return font;
}

void FontCache::Clear() {
  for (int i = 0; i < count_; ++i) DeleteObject(entries_[i].font);
  count_ = 0;
}

void FillRect(HDC dc, const RECT& rect, views::Colour fill) {
  HBRUSH brush = CreateSolidBrush(ToColorRef(fill));
  ::FillRect(dc, &rect, brush);
  DeleteObject(brush);
}

namespace {

void RoundBox(HDC dc, const RECT& rect, int radius, COLORREF fill, COLORREF border) {
  HBRUSH brush = CreateSolidBrush(fill);
  HPEN pen = CreatePen(PS_SOLID, 1, border);
  HGDIOBJ old_brush = SelectObject(dc, brush);
  HGDIOBJ old_pen = SelectObject(dc, pen);
  // RoundRect takes the width and height of the corner ellipse, hence twice the radius.
  RoundRect(dc, rect.left, rect.top, rect.right, rect.bottom, 2 * radius, 2 * radius);
  // The old objects go back first, since GDI objects must not be deleted while selected into a
  // context.
  SelectObject(dc, old_pen);
  SelectObject(dc, old_brush);
  DeleteObject(pen);
  DeleteObject(brush);
}

}  // namespace

void FillRoundRect(HDC dc, const RECT& rect, int radius, views::Colour fill) {
  // The outline gets the fill's colour, so the one-pixel pen still covers the edge but does not
  // show.
  RoundBox(dc, rect, radius, ToColorRef(fill), ToColorRef(fill));
}

void FillRoundRect(HDC dc, const RECT& rect, int radius, views::Colour fill, views::Colour border) {
  RoundBox(dc, rect, radius, ToColorRef(fill), ToColorRef(border));
}

void DrawTextIn(HDC dc, std::string_view text, RECT rect, UINT format, views::Colour colour) {
  const std::wstring wide = win::Widen(text);
  SetTextColor(dc, ToColorRef(colour));
  // Keeps the pixels behind the letters; the default opaque mode would paint a background box
  // around them.
  SetBkMode(dc, TRANSPARENT);
  DrawTextW(dc, wide.c_str(), static_cast<int>(wide.size()), &rect, format | DT_NOPREFIX);
}

SIZE MeasureText(HDC dc, std::string_view text) {
  const std::wstring wide = win::Widen(text);
  RECT rect{0, 0, 0, 0};
  // DT_CALCRECT only computes the rectangle and draws nothing. The text counts as a single line,
  // so line breaks add no height.
  DrawTextW(dc, wide.c_str(), static_cast<int>(wide.size()), &rect,
            DT_CALCRECT | DT_SINGLELINE | DT_NOPREFIX);
  return SIZE{rect.right - rect.left, rect.bottom - rect.top};
}

namespace {

// Strokes in the icon's 24-unit square, mapped onto the target square.
class IconPen {
 public:
  // Selects its pen and an empty brush for as long as the object lives, so shapes are outlined but
  // not filled. One unit is size / 24 pixels, and strokes are two units wide but at least one
  // pixel: size 16 gives 1.33, so 1; size 32 gives 2.67, so 3.
  IconPen(HDC dc, int x, int y, int size, views::Colour colour)
      : dc_(dc), x_(x), y_(y), unit_(size / 24.0) {
    LOGBRUSH brush{BS_SOLID, ToColorRef(colour), 0};
    const DWORD width = static_cast<DWORD>(std::max(1L, std::lround(2 * unit_)));
    // A geometric pen is needed for the round caps and joins at widths above one pixel.
    pen_ = ExtCreatePen(PS_GEOMETRIC | PS_SOLID | PS_ENDCAP_ROUND | PS_JOIN_ROUND, width, &brush, 0,
                        nullptr);
    old_pen_ = SelectObject(dc_, pen_);
    old_brush_ = SelectObject(dc_, GetStockObject(NULL_BRUSH));
  }
  ~IconPen() {
    // The empty brush is a stock object and is only deselected; the pen is ours and is deleted
    // afterwards.
    SelectObject(dc_, old_brush_);
    SelectObject(dc_, old_pen_);
    DeleteObject(pen_);
  }
  IconPen(const IconPen&) = delete;
  IconPen& operator=(const IconPen&) = delete;

  POINT At(double ux, double uy) const {
    return POINT{x_ + static_cast<LONG>(std::lround(ux * unit_)),
                 y_ + static_cast<LONG>(std::lround(uy * unit_))};
  }
  void Line(std::initializer_list<std::pair<double, double>> points) const {
    // Room for eight points with no check; the longest list passed below has three.
    POINT buffer[8];
    int count = 0;
    for (const auto& [ux, uy] : points) buffer[count++] = At(ux, uy);
    Polyline(dc_, buffer, count);
  }
  void Dot(double ux, double uy) const {
    const POINT p = At(ux, uy);
    MoveToEx(dc_, p.x, p.y, nullptr);
    // A line one pixel long; the pen's round caps make the dot out of it.
    LineTo(dc_, p.x + 1, p.y);
  }
  void Box(double ux, double uy, double width, double height, double radius) const {
    const POINT a = At(ux, uy);
    const POINT b = At(ux + width, uy + height);
    // In a 24-pixel icon, Box(3, 3, 18, 7, 2) runs from (3, 3) to (21, 10) with corner ellipses 4
    // pixels wide.
    const int r = static_cast<int>(std::lround(2 * radius * unit_));
    RoundRect(dc_, a.x, a.y, b.x, b.y, r, r);
  }
  void Circle(double cx, double cy, double radius) const {
    const POINT a = At(cx - radius, cy - radius);
    const POINT b = At(cx + radius, cy + radius);
    Ellipse(dc_, a.x, a.y, b.x, b.y);
  }
  // Three quarters of the circle of radius 9 around the middle, starting at `start` radians
  // (clockwise on screen), drawn clockwise.
  void Spinner(double start) const {
    const POINT centre = At(12, 12);
    const double r = 9 * unit_;
    auto point = [&](double angle) {
      return POINT{centre.x + static_cast<LONG>(std::lround(r * std::cos(angle))),
                   centre.y + static_cast<LONG>(std::lround(r * std::sin(angle)))};
    };
    POINT points[25];
    // 25 points make 24 segments of 11.25 degrees, 270 in all. Since y grows downwards, a growing
    // angle runs clockwise: a start of a quarter turn begins at the bottom and ends at the right.
    for (int i = 0; i <= 24; ++i) points[i] = point(start + 1.5 * std::numbers::pi * i / 24);
    Polyline(dc_, points, 25);
  }

 private:
  HDC dc_;
  int x_;
  int y_;
  double unit_;
  HPEN pen_ = nullptr;
  HGDIOBJ old_pen_ = nullptr;
  HGDIOBJ old_brush_ = nullptr;
};

}  // namespace

void DrawLineIcon(HDC dc, LineIcon icon, int x, int y, int size, views::Colour colour,
                  double turn) {
  const IconPen pen(dc, x, y, size, colour);
  switch (icon) {
    case LineIcon::kServer:
      pen.Box(3, 3, 18, 7, 2);
      pen.Box(3, 14, 18, 7, 2);
      pen.Dot(7, 6.5);
      pen.Dot(7, 17.5);
      break;
    case LineIcon::kCircleCheck:
      pen.Circle(12, 12, 10);
      pen.Line({{8.5, 12}, {11, 14.5}, {15.5, 9.5}});
      break;
    case LineIcon::kSpinner:
      // The path starts at the right (3 o'clock) and runs clockwise to 12 o'clock.
      pen.Spinner(2 * std::numbers::pi * turn);
      break;
    case LineIcon::kKey:
      pen.Circle(8, 16, 5);
      pen.Line({{11.5, 12.5}, {20.5, 3.5}});
      pen.Line({{17, 7}, {20, 10}});
      pen.Line({{14.5, 9.5}, {16.5, 11.5}});
      break;
    case LineIcon::kTerminal:
      pen.Line({{4, 17}, {10, 12}, {4, 7}});
      pen.Line({{12, 19}, {20, 19}});
      break;
  }
}

void DrawOutlineButton(const DRAWITEMSTRUCT& item, std::string_view label, HFONT font,
                       views::Colour behind, std::optional<LineIcon> icon, UINT dpi) {
  HDC dc = item.hDC;
  const RECT& box = item.rcItem;
  // Painted before the rounded box, which leaves the corners of the rectangle uncovered.
  FillRect(dc, box, behind);
  const bool pressed = (item.itemState & ODS_SELECTED) != 0;
  // Windows sets ODS_NOFOCUSRECT while focus cues are hidden, for example until the keyboard is
  // used, and then the ring stays away too.
  const bool focused = (item.itemState & ODS_FOCUS) != 0 && (item.itemState & ODS_NOFOCUSRECT) == 0;
  FillRoundRect(dc, box, Scale(8, dpi),
                pressed ? views::Colour::kAccent : views::Colour::kBackground,
                focused ? views::Colour::kRing : views::Colour::kInput);
  // Must come before MeasureText, which uses the selected font.
  SelectObject(dc, font);
  const SIZE text = MeasureText(dc, label);
  const int icon_size = icon ? Scale(16, dpi) : 0;
  const int icon_gap = icon ? Scale(8, dpi) : 0;
  // Centres icon, gap and label as one group: in a box 120 wide at 96 DPI, a label of 60 makes 16
  // + 8 + 60 = 84, so the icon starts at 18 and the label at 42.
  const int x = (box.left + box.right - (icon_size + icon_gap + text.cx)) / 2;
  if (icon) {
    DrawLineIcon(dc, *icon, x, (box.top + box.bottom - icon_size) / 2, icon_size,
                 views::Colour::kForeground);
  }
  DrawTextIn(dc, label, RECT{x + icon_size + icon_gap, box.top, box.right, box.bottom},
             DT_SINGLELINE | DT_VCENTER | DT_LEFT, views::Colour::kForeground);
}

void PaintBuffered(HWND window, const std::function<void(HDC dc, const RECT& client)>& paint) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(window, &ps);
  RECT client;
  GetClientRect(window, &client);
  // A bitmap of at least one pixel: one of no size would be made monochrome.
  HDC buffer = CreateCompatibleDC(dc);
  // Made from the window's context, because a new memory context holds a monochrome bitmap and a
  // bitmap compatible with it would be monochrome as well.
  HBITMAP bitmap =
      CreateCompatibleBitmap(dc, std::max(1L, client.right), std::max(1L, client.bottom));
  HGDIOBJ old_bitmap = SelectObject(buffer, bitmap);
  // The callback has to cover the whole client area, since the copy below takes every pixel of the
  // bitmap, drawn or not.
  paint(buffer, client);
  BitBlt(dc, 0, 0, client.right, client.bottom, buffer, 0, 0, SRCCOPY);
  SelectObject(buffer, old_bitmap);
  DeleteObject(bitmap);
  DeleteDC(buffer);
  EndPaint(window, &ps);
}

}  // namespace valdry::shell::win32
