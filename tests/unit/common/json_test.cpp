/*
 * Tests the JSON helpers at their edges: parsing returns an error for bad or overly deep input,
 * encoding copes with text that is not valid UTF-8, and member lookup falls back to an empty
 * string.
 */
#include "common/json.h"

#include <gtest/gtest.h>

namespace valdry {
namespace {

TEST(ParseJson, StrictAndFirstValueOnly) {
  EXPECT_TRUE(ParseJson(R"({"a":1})").ok());
  EXPECT_FALSE(ParseJson(R"({"a":1} trailing)").ok());
  // With true, parsing stops after the first complete value and ignores what follows it.
  auto first = ParseJson(R"({"a":1} trailing)", true);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ((*first)["a"], 1);
  EXPECT_FALSE(ParseJson("not json").ok());
  EXPECT_FALSE(ParseJson("").ok());
}

TEST(ParseJson, RefusesDeepNestingWithoutCrashing) {
  // A parser that recursed without a limit could exhaust the stack here. Nesting of 100 levels
  // must still be accepted.
  const std::string deep(100000, '[');
  auto parsed = ParseJson(deep);
  ASSERT_FALSE(parsed.ok());
  EXPECT_TRUE(ParseJson(std::string(100, '[') + std::string(100, ']')).ok());
}

TEST(EncodeJson, NeverFailsOnTextAndReplacesInvalidBytes) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"B\xC3\xBCro", "\"B\xC3\xBCro\""},  // valid UTF-8 stays as it is
      {"B\xFCro", "\"B\xEF\xBF\xBDro\""},  // a cp1252 byte
      {"\xE2\x82", "\"\xEF\xBF\xBD\""},    // a sequence cut short
      {"a\xFF\xFE"
       "b",
       "\"a\xEF\xBF\xBD\xEF\xBF\xBD"
       "b\""},  // one replacement per bad byte
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(EncodeJson(Json(c.text)), c.want);
    EXPECT_EQ(EncodeJson(OrderedJson{{"k", c.text}}), "{\"k\":" + c.want + "}");
  }
  // Ordered objects keep their order; an indent gives the pretty form.
  EXPECT_EQ(EncodeJson(OrderedJson{{"b", 1}, {"a", 2}}), R"({"b":1,"a":2})");
  // Json sorts its keys, so "a" comes first although "b" was given first.
  EXPECT_EQ(EncodeJson(Json{{"b", 1}, {"a", 2}}), R"({"a":2,"b":1})");
  EXPECT_EQ(EncodeJson(OrderedJson{{"b", 1}}, 2), "{\n  \"b\": 1\n}");
}

TEST(StringMember, OnlyStringsCount) {
  const Json object = Json::parse(R"({"s":"x","n":5,"z":null})");
  EXPECT_EQ(StringMember(object, "s"), "x");
  EXPECT_EQ(StringMember(object, "n"), "");
  EXPECT_EQ(StringMember(object, "z"), "");
  EXPECT_EQ(StringMember(object, "missing"), "");
  // A value that is not an object is accepted as well, so callers need no type check beforehand.
  EXPECT_EQ(StringMember(Json::array(), "s"), "");
}

}  // namespace
}  // namespace valdry
