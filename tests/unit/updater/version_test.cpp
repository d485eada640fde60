#include <gtest/gtest.h>

#include "updater/service.h"

namespace valdry::updater {
namespace {

struct VersionCase {
  const char* a;
  const char* b;
  int want;
};

TEST(CompareVersions, Table) {
  const VersionCase cases[] = {
      // The documented examples.
      {"2.0.10", "2.0.9", 1},
      {"v2.0.9", "2.0.9", 0},
      {"2.1", "2.0.9", 1},
      {"2.0.9.1", "2.0.9", 0},
      {"2.0.9-beta", "2.0.9", 0},
      {"", "2.0.9", -1},
      {"V2.1.0", "2.0.9", -1},
      // Symmetry and the single 'v'.
      {"2.0.9", "2.0.10", -1},
      {"vv2.1", "2.0.9", -1},
      {"v2.1", "v2.0.9", 1},
      {"3", "2.99.99", 1},
      // Empty pieces and missing pieces count as 0.
      {"2..1", "2.0.1", 0},
      {"2.", "2.0.0", 0},
      {".", "0.0.0", 0},
      // The formatted scan: blanks, a sign, trailing text.
      {" 2.0.10", "2.0.9", 1},
      {"\t2.0.9", "2.0.9", 0},
      {"+2.0.9", "2.0.9", 0},
      {"-1.0.0", "0.0.0", -1},
      {"2.-1.0", "2.0.0", -1},
      {"+-2.0.0", "0.0.0", 0},
      {"2.0.9rc2", "2.0.9", 0},
      {"2.0.x9", "2.0.0", 0},
      {"2.0.+", "2.0.0", 0},
      // Outside the signed 64-bit range counts as 0; its edges still count.
      {"9223372036854775807", "1", 1},
      {"9223372036854775808", "1", -1},
      {"-9223372036854775808", "0", -1},
      {"-9223372036854775809", "0", 0},
      {"99999999999999999999999.1", "0.0", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareVersions(c.a, c.b), c.want) << '"' << c.a << "\" vs \"" << c.b << '"';
  }
}

}  // namespace
}  // namespace valdry::updater
