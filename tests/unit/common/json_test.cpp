#include "common/json.h"

#include <gtest/gtest.h>

namespace valdry {
namespace {

TEST(ParseJson, StrictAndFirstValueOnly) {
  EXPECT_TRUE(ParseJson(R"({"a":1})").ok());
  EXPECT_FALSE(ParseJson(R"({"a":1} trailing)").ok());
  auto first = ParseJson(R"({"a":1} trailing)", true);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ((*first)["a"], 1);
  EXPECT_FALSE(ParseJson("not json").ok());
  EXPECT_FALSE(ParseJson("").ok());
}

TEST(ParseJson, RefusesDeepNestingWithoutCrashing) {
  const std::string deep(100000, '[');
  auto parsed = ParseJson(deep);
  ASSERT_FALSE(parsed.ok());
  EXPECT_TRUE(ParseJson(std::string(100, '[') + std::string(100, ']')).ok());
}

TEST(StringMember, OnlyStringsCount) {
  const Json object = Json::parse(R"({"s":"x","n":5,"z":null})");
  EXPECT_EQ(StringMember(object, "s"), "x");
  EXPECT_EQ(StringMember(object, "n"), "");
  EXPECT_EQ(StringMember(object, "z"), "");
  EXPECT_EQ(StringMember(object, "missing"), "");
  EXPECT_EQ(StringMember(Json::array(), "s"), "");
}

}  // namespace
}  // namespace valdry
