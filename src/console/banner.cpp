#include <cstddef>
#include <string_view>

#include "console/figlet.h"

// The bytes of FIGlet's block.flf, compiled in by valdry_embed.
extern const unsigned char valdry_block_flf[];
extern const std::size_t valdry_block_flf_size;

namespace valdry::console {

std::vector<std::string> Banner(std::string_view code) {
  // The font is part of the program; parsing it cannot fail unless the build embedded the
  // wrong file, which the unit tests catch.
  static const Result<FigletFont> font = FigletFont::Parse(
      std::string_view(reinterpret_cast<const char*>(valdry_block_flf), valdry_block_flf_size));
  if (!font.ok()) return {std::string(code)};
  return font->Render(code);
}

}  // namespace valdry::console
