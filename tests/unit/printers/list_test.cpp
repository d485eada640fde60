#include "printers/list.h"

#include <gtest/gtest.h>

namespace valdry::printers {
namespace {

using Names = std::vector<std::string>;

TEST(PowerShellOutput, GivesTheCleanList) {
  const struct {
    std::string output;
    Names want;
  } cases[] = {
      {"HP\r\n\r\nHP\r\nCanon  \r\n", {"Canon", "HP"}},
      {" \r\n\t \r\n", {}},
      {"", {}},
      {"Zebra\r\nbrother\r\n", {"Zebra", "brother"}},
      {"Office Laser\r\nMicrosoft Print to PDF\r\n", {"Microsoft Print to PDF", "Office Laser"}},
      // Only "\r\n" separates names; a bare line feed stays inside one.
      {"A\nB\r\nC", {"A\nB", "C"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Normalize(ParsePowerShellOutput(c.output)), c.want) << c.output;
  }
}

TEST(PowerShellOutput, SplitsTheTrimmedOutputAtEveryLineEnd) {
  EXPECT_EQ(ParsePowerShellOutput("\r\n HP\r\n\r\nCanon \r\n"), (Names{"HP", "", "Canon"}));
  EXPECT_EQ(ParsePowerShellOutput("  "), (Names{""}));
}

TEST(Normalize, TrimsSkipsEmptyAndRepeatedNamesAndSortsByBytes) {
  EXPECT_EQ(Normalize({" b ", "", "a", "b", "   ", "B", "a"}), (Names{"B", "a", "b"}));
  EXPECT_EQ(Normalize({}), Names{});
}

}  // namespace
}  // namespace valdry::printers
