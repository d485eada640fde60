// A FIGlet font (.flf) and the renderer of the claim-code banner. Characters are joined at
// full width whatever layout the font's header asks for: each character contributes its
// glyph's whole row to every line. Threads: immutable after Parse; any thread may render.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace valdry::console {

class FigletFont {
 public:
  // Reads the header and the glyphs of the printable ASCII characters (codes 32 to 126).
  static Result<FigletFont> Parse(std::string_view flf);

  // All Height() rows of `text`: row i is the concatenation of row i of each character's
  // glyph, hard blanks and trailing blanks kept. Characters outside codes 32 to 126 (decoded
  // as UTF-8; an invalid byte counts as one character) are drawn as '?'.
  std::vector<std::string> RenderRows(std::string_view text) const;

  // The banner form: hard blanks become blanks, trailing blanks go, and blank rows at index
  // Baseline() or below are dropped.
  std::vector<std::string> Render(std::string_view text) const;

  int Height() const { return height_; }
  int Baseline() const { return baseline_; }
  char HardBlank() const { return hard_blank_; }

 private:
  using Glyph = std::vector<std::string>;  // Height() rows, end marks removed

  char hard_blank_ = '$';
  int height_ = 0;
  int baseline_ = 0;
  std::map<char32_t, Glyph> glyphs_;
};

// The claim-code banner in the embedded "block" font, one text per line (Render's form).
std::vector<std::string> Banner(std::string_view code);

}  // namespace valdry::console
