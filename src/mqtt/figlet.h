// A FIGlet font (.flf) and the renderer of the claim-code banner. Supports the layouts that
// join characters at full width or by fitting (moving each character left until it touches
// the previous one), which is what the embedded "block" font asks for; fonts that want
// smushing are refused. Threads: immutable after Parse; any thread may render.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace valdry::mqtt {

class FigletFont {
 public:
  // Reads the header and the glyphs of the printable ASCII characters (codes 32 to 126).
  static Result<FigletFont> Parse(std::string_view flf);

  // The rows of `text` as figlet draws them with this font, unchanged: hard blanks kept,
  // trailing blanks kept, all Height() rows. Characters outside codes 32 to 126 (decoded as
  // UTF-8; an invalid byte counts as one character) are drawn as '?'.
  std::vector<std::string> RenderRows(std::string_view text) const;

  // The banner form: hard blanks become blanks, trailing blanks go, and blank rows at index
  // Baseline() or below are dropped.
  std::vector<std::string> Render(std::string_view text) const;

  int Height() const { return height_; }
  int Baseline() const { return baseline_; }
  char HardBlank() const { return hard_blank_; }

 private:
  using Glyph = std::vector<std::string>;  // Height() rows, end marks removed

  void Append(std::vector<std::string>& rows, const Glyph& glyph) const;
  int FitAmount(const std::vector<std::string>& rows, const Glyph& glyph) const;

  char hard_blank_ = '$';
  int height_ = 0;
  int baseline_ = 0;
  bool fitting_ = false;  // false: full width
  std::map<char32_t, Glyph> glyphs_;
};

// The claim-code banner in the embedded "block" font, one text per line (Render's form).
std::vector<std::string> Banner(std::string_view code);

}  // namespace valdry::mqtt
