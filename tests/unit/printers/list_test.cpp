#include "printers/list.h"

#include <gtest/gtest.h>

#include <atomic>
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
  EXPECT_EQ(Normalize({" b ", "", "a", "b", "   ", "B", "a"}), (Names{"B", "a", "b"}));
  EXPECT_EQ(Normalize({}), Names{});
}

// The listing made at construction serves the first Take while it is fresh enough; every other
// Take lists anew. The clock gives the early listing's end first, then each Take's time.
TEST(ListAhead, FirstTakeUsesTheEarlyListingOnlyWhileFresh) {
  using namespace std::chrono_literals;
  const struct {
    ListAhead::Clock::duration age;  // from the early listing's end to the first Take
    Names first, second;
  } cases[] = {
      {0s, {"listing 1"}, {"listing 2"}},
      {10s, {"listing 1"}, {"listing 2"}},
      {11s, {"listing 2"}, {"listing 3"}},
  };
  for (const auto& c : cases) {
    std::atomic<int> listings = 0;
    std::atomic<int> clock_reads = 0;
    const ListAhead::Clock::time_point start{};
    ListAhead ahead([&] { return Names{"listing " + std::to_string(++listings)}; }, 10s,
                    [&] { return clock_reads++ == 0 ? start : start + c.age; });
    EXPECT_EQ(ahead.Take(), c.first);
    EXPECT_EQ(ahead.Take(), c.second);
  }
}

}  // namespace
}  // namespace valdry::printers
