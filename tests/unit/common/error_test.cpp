/*
 * Checks that wrapping an Error puts context in front of its text without hiding the cause, and
 * that a Result holds either a value or an Error.
 */
#include "common/error.h"

#include <gtest/gtest.h>

namespace valdry {
namespace {

TEST(Error, WrapKeepsTheCauseReachable) {
  Error cause("connection refused", "dial");
  Error outer = Error::Wrap("publish refresh", Error::Wrap("connect", cause));
  EXPECT_EQ(outer.Text(), "publish refresh: connect: connection refused");
  ASSERT_NE(outer.Cause(), nullptr);
  EXPECT_EQ(outer.Cause()->Text(), "connect: connection refused");
  EXPECT_EQ(outer.Cause()->Cause()->Text(), "connection refused");
  // Just the innermost error was created with "dial"; Is finds it two causes down.
  EXPECT_TRUE(outer.Is("dial"));
  EXPECT_FALSE(outer.Is("other"));
}

TEST(Result, HoldsValueOrError) {
  Result<int> good = 5;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 5);
  Result<int> bad = Error("nope");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "nope");
  Result<void> fine = Ok();
  EXPECT_TRUE(fine.ok());
}

}  // namespace
}  // namespace valdry
