/*
 * Checks that Normalize trims names, drops empty and repeated ones and returns the rest sorted by
 * byte value, whatever the input order.
 */
#include "printers/list.h"

#include <gtest/gtest.h>

#include <string>

namespace valdry::printers {
namespace {

using Names = std::vector<std::string>;

TEST(Normalize, GivesTheCleanList) {
  const struct {
    Names raw;
    Names want;
  } cases[] = {
      {{"HP", "", "HP", "Canon  "}, {"Canon", "HP"}},
      {{" ", "\t "}, {}},
      {{}, {}},
      {{"Zebra", "brother"}, {"Zebra", "brother"}},
      {{"Office Laser", "Microsoft Print to PDF"}, {"Microsoft Print to PDF", "Office Laser"}},
      {{"B\u00fcro", "Buero"}, {"Buero", "B\u00fcro"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Normalize(c.raw), c.want);
}

TEST(Normalize, TrimsSkipsEmptyAndRepeatedNamesAndSortsByBytes) {
  // Capital B (0x42) sorts before a (0x61), and " b " equals "b" only once trimmed, so seven
  // inputs leave three.
  EXPECT_EQ(Normalize({" b ", "", "a", "b", "   ", "B", "a"}), (Names{"B", "a", "b"}));
  EXPECT_EQ(Normalize({}), Names{});
}

}  // namespace
}  // namespace valdry::printers
