#include "common/process.h"

#include <gtest/gtest.h>

#include <thread>

#include "skip_on_windows.h"

namespace valdry::process {
namespace {

using namespace std::chrono_literals;

// The Run tests drive POSIX tools (sh, printf, sleep) that a Windows system does not have; the
// Windows launch is exercised by the print step and the self-update test under wine.
constexpr const char* kPosixTools = "needs the POSIX tools sh, printf and sleep";

Result<std::string> Sh(std::string script, bool capture = true) {
  return process::Run(
      Context(), {.program = "sh", .args = {"-c", std::move(script)}, .capture_output = capture});
}

TEST(Run, ArgumentsArriveUnchangedWithoutAShell) {
  VALDRY_SKIP_ON_WINDOWS(kPosixTools);
  auto out = process::Run(Context(), {.program = "printf",
                                      .args = {"[%s]\n", "Office Laser", "a;b", "$HOME", "*", ""},
                                      .capture_output = true});
  ASSERT_TRUE(out.ok()) << out.error().Text();
  EXPECT_EQ(*out, "[Office Laser]\n[a;b]\n[$HOME]\n[*]\n[]\n");
}

TEST(Run, StandardInputIsEmptyAndStandardErrorDiscarded) {
  VALDRY_SKIP_ON_WINDOWS(kPosixTools);
  auto out = Sh("cat; echo err >&2; echo out");
  ASSERT_TRUE(out.ok()) << out.error().Text();
  EXPECT_EQ(*out, "out\n");
}

TEST(Run, OutputIsDiscardedUnlessCaptured) {
  VALDRY_SKIP_ON_WINDOWS(kPosixTools);
  auto out = Sh("echo out", /*capture=*/false);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, "");
}

TEST(Run, FailuresCarryTheirCause) {
  VALDRY_SKIP_ON_WINDOWS(kPosixTools);
  auto exited = Sh("echo partial; exit 3");
  ASSERT_FALSE(exited.ok());
  EXPECT_EQ(exited.error().Text(), "exit status 3");
  EXPECT_TRUE(exited.error().Is(kErrExitStatus));

  auto killed = Sh("kill -9 $$");
  ASSERT_FALSE(killed.ok());
  EXPECT_EQ(killed.error().Text(), "terminated by signal 9");

  auto missing = process::Run(Context(), {.program = "valdry-no-such-program"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "start valdry-no-such-program: No such file or directory");
  EXPECT_FALSE(missing.error().Is(kErrExitStatus));

  auto big = process::Run(Context(), {.program = "head",
                                      .args = {"-c", "100000", "/dev/zero"},
                                      .capture_output = true,
                                      .max_output = 1000});
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().Text(), "head: output larger than 1000 bytes");
}

TEST(Run, LargeOutputIsCollectedWhole) {
  VALDRY_SKIP_ON_WINDOWS(kPosixTools);
  auto out = process::Run(
      Context(),
      {.program = "head", .args = {"-c", "300000", "/dev/zero"}, .capture_output = true});
  ASSERT_TRUE(out.ok()) << out.error().Text();
  EXPECT_EQ(out->size(), 300000u);
}

TEST(Run, TheContextEndKillsTheProgram) {
  VALDRY_SKIP_ON_WINDOWS(kPosixTools);
  std::stop_source stop;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  auto canceled = process::Run(Context(stop.get_token()), {.program = "sleep", .args = {"60"}});
  ASSERT_FALSE(canceled.ok());
  EXPECT_EQ(canceled.error().Text(), "context canceled");

  auto late = process::Run(Context().WithTimeout(100ms),
                           {.program = "sh", .args = {"-c", "sleep 3"}, .capture_output = true});
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().Text(), "context deadline exceeded");
}

TEST(WindowsCommandLine, QuotesOnlyWhatNeedsIt) {
  const struct {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"SumatraPDF.exe", "-silent", "fit,2x"}, "SumatraPDF.exe -silent fit,2x"},
      {{"tool", "Office Laser", ""}, R"(tool "Office Laser" "")"},
      {{"tool", R"(C:\Temp\a b\)"}, R"(tool "C:\Temp\a b\\")"},
      {{"tool", R"(say "hi")"}, R"(tool "say \"hi\"")"},
      {{"tool", R"(a\\"b)"}, R"(tool "a\\\\\"b")"},
      {{"tool", R"(C:\dir\file.pdf)"}, R"(tool C:\dir\file.pdf)"},
  };
  for (const auto& c : cases) EXPECT_EQ(WindowsCommandLine(c.args), c.want);
}

}  // namespace
}  // namespace valdry::process
