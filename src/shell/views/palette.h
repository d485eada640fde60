// The colours of the two views, by name, so that the native drawing and the page agree. The
// values are read from the page's style sheet (frontend/src/styles.css) when the program is
// built: the dark palette's variables, written there as HSL and turned into 8-bit sRGB here
// exactly as the browser does (rounded to the nearest step), and the fixed colours that the
// sheet writes as hex.
// Threads: constants only; any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace valdry::shell::views {

struct Rgb {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  friend constexpr bool operator==(Rgb, Rgb) = default;
};

namespace palette_detail {

constexpr double Abs(double x) { return x < 0 ? -x : x; }

// x modulo m for x >= 0.
constexpr double Mod(double x, double m) { return x - m * static_cast<int>(x / m); }

constexpr std::uint8_t Channel(double unit) {
  const double scaled = unit * 255.0 + 0.5;
  return static_cast<std::uint8_t>(scaled < 0 ? 0 : scaled > 255 ? 255 : scaled);
}

}  // namespace palette_detail

// CSS hsl(h s% l%) as 8-bit sRGB: hue in degrees, saturation and lightness in percent.
constexpr Rgb Hsl(double hue, double saturation, double lightness) {
  using namespace palette_detail;
  const double s = saturation / 100.0;
  const double l = lightness / 100.0;
  const double chroma = (1.0 - Abs(2.0 * l - 1.0)) * s;
  const double h = Mod(hue, 360.0) / 60.0;
  const double x = chroma * (1.0 - Abs(Mod(h, 2.0) - 1.0));
  const double m = l - chroma / 2.0;
  double r = 0, g = 0, b = 0;
  if (h < 1) {
    r = chroma, g = x;
  } else if (h < 2) {
    r = x, g = chroma;
  } else if (h < 3) {
    g = chroma, b = x;
  } else if (h < 4) {
    g = x, b = chroma;
  } else if (h < 5) {
    r = x, b = chroma;
  } else {
    r = chroma, b = x;
  }
  return {Channel(r + m), Channel(g + m), Channel(b + m)};
}

constexpr Rgb Hex(std::uint32_t rgb) {
  return {static_cast<std::uint8_t>(rgb >> 16), static_cast<std::uint8_t>(rgb >> 8),
          static_cast<std::uint8_t>(rgb)};
}

// Every colour a view model names. The comment gives the style sheet's name or value.
enum class Colour {
  kBackground,             // --background: the background of both views
  kForeground,             // --foreground: ordinary text
  kCard,                   // --card
  kCardForeground,         // --card-foreground
  kPrimary,                // --primary: the ticked autoscroll box
  kPrimaryForeground,      // --primary-foreground
  kSecondary,              // --secondary: the badge of any other status
  kSecondaryForeground,    // --secondary-foreground
  kMuted,                  // --muted: the claim code's block, the filter field
  kMutedForeground,        // --muted-foreground: descriptions, labels, system lines, counter
  kAccent,                 // --accent: an outline button under the pointer
  kAccentForeground,       // --accent-foreground
  kDestructive,            // --destructive: the "disconnected" badge
  kDestructiveForeground,  // --destructive-foreground
  kBorder,                 // --border: card borders, the logs bar's bottom line
  kInput,                  // --input: an outline button's border
  kRing,                   // --ring: the focus ring
  kSuccess,                // #10b981: the "connected" badge
  kWhite,                  // white: the "connected" badge's text
  kLogsBar,                // #09090b at 40 % over --background: the logs bar
  kLogsList,               // #09090b: the list area of the logs view
  kPlaceholder,            // #9ca3af: the filter field's placeholder
  kLogTime,                // #71717a: a line's time
  kLogMessage,             // #e4e4e7: a line's message
  kLogAttrs,               // #71717a: a line's attributes
  kLevelError,             // #f87171: "ERROR"
  kLevelWarn,              // #fbbf24: "WARN"
  kLevelInfo,              // #7dd3fc: "INFO"
  kLevelDebug,             // #71717a: "DEBUG"
  kLevelOther,             // #d4d4d8: any other level text
};

namespace palette_detail {

// a over b with opacity alpha, per channel, as the browser blends it.
constexpr Rgb Over(Rgb a, double alpha, Rgb b) {
  auto mix = [alpha](std::uint8_t top, std::uint8_t bottom) {
    return Channel((top * alpha + bottom * (1.0 - alpha)) / 255.0);
  };
  return {mix(a.r, b.r), mix(a.g, b.g), mix(a.b, b.b)};
}

}  // namespace palette_detail

// The sRGB value of a named colour. The cases are generated at build time from the page's style
// sheet (make_palette.py), which is the one source of the colours.
constexpr Rgb RgbOf(Colour colour) {
  using palette_detail::Over;
  switch (colour) {
#include "shell/views/palette_values.inc"
  }
  return {};
}

}  // namespace valdry::shell::views
