#include "shell/views/lower_case.h"

#include <gtest/gtest.h>

namespace valdry::shell::views {
namespace {

TEST(LowerCase, LowersEveryScriptWithCaseAndKeepsTheRest) {
  struct Case {
    const char* text;
    const char* lowered;
  } const cases[] = {
      {"WARN Disk", "warn disk"},
      {"ÀÉÎÕÜ ß ×", "àéîõü ß ×"},
      {"ĀĂĄ Ł Ÿ", "āăą ł ÿ"},
      {"ΑΒΓ Ω", "αβγ ω"},
      {"ПРИВЕТ Ёж", "привет ёж"},
      {"ＡＢＣ", "ａｂｃ"},
      {"𐐀", "𐐨"},
      {"İ", "i\xCC\x87"},
      {"日本 123 !?", "日本 123 !?"},
      {"\xFF\xC3", "\xFF\xC3"},      // not UTF-8: kept
      {"A\xE2\x82Z", "a\xE2\x82z"},  // a cut sequence: kept, the rest lowered
  };
  for (const auto& c : cases) EXPECT_EQ(LowerCase(c.text), c.lowered) << c.text;
}

// A capital sigma lowers to ς at the end of a word, to σ elsewhere; apostrophes and combining
// marks between it and the letters around it do not count.
TEST(LowerCase, CapitalSigmaEndingAWordBecomesFinalSigma) {
  struct Case {
    const char* text;
    const char* lowered;
  } const cases[] = {
      {"ΟΔΟΣ", "οδος"},     {"ΟΔΟΣ ΟΔΟΣ", "οδος οδος"},
      {"ΣΟΦΙΑ", "σοφια"},   {"Σ", "σ"},
      {"1Σ", "1σ"},         {"ΑΣ'", "ας'"},
      {"ΑΣ'Α", "ασ'α"},     {"Α'Σ", "α'ς"},
      {"ΑΣ\xFF", "ας\xFF"},  // a byte that is not UTF-8 is no letter
  };
  for (const auto& c : cases) EXPECT_EQ(LowerCase(c.text), c.lowered) << c.text;
}

}  // namespace
}  // namespace valdry::shell::views
