/*
 * Runs real child programs through process::Run and compares the output or error text it returns,
 * then checks WindowsCommandLine as a plain string function. The helpers build one set of commands
 * twice: on Windows as calls of the probe program with a mode word first, elsewhere from printf,
 * sh, head and sleep. That lets most test bodies stay the same on both platforms. The tests of
 * signals and inherited descriptors need POSIX and are compiled only there.
 */
#include "common/process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "emulation.h"

namespace valdry::process {
namespace {

using namespace std::chrono_literals;

#ifdef _WIN32
// The commands run tests/windows/process_probe.cpp, built beside this program.
std::string ProbePath() {
  wchar_t self[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
  // u8string() keeps non-ASCII directory names as UTF-8. It yields char8_t characters, which do
  // not convert to std::string, hence the copy by iterators below.
  const std::u8string path =
      (std::filesystem::path(std::wstring(self, length)).parent_path() / "process_probe.exe")
          .u8string();
  return std::string(path.begin(), path.end());
}
Command Probe(std::vector<std::string> args, bool capture = true) {
  return {.program = ProbePath(), .args = std::move(args), .capture_output = capture};
}
Command PrintArgs(std::vector<std::string> args) {
  args.insert(args.begin(), "args");
  return Probe(std::move(args));
}
Command CatErrOut(bool capture = true) { return Probe({"cat-err-out"}, capture); }
Command ExitAfterOutput(int status) { return Probe({"exit", std::to_string(status)}); }
Command ZeroBytes(int count) { return Probe({"bytes", std::to_string(count)}); }
Command SleepSeconds(int seconds) { return Probe({"sleep", std::to_string(seconds)}); }
// The system's words for the missing file follow (wine has words of its own).
constexpr const char* kNoSuchProgram = "start valdry-no-such-program: ";
#else
Command PrintArgs(std::vector<std::string> args) {
  // printf repeats its format until the arguments run out, so {"a", ""} prints "[a]\n[]\n". The
  // brackets make an empty argument or a blank at an end visible.
  args.insert(args.begin(), "[%s]\n");
  return {.program = "printf", .args = std::move(args), .capture_output = true};
}
Command Sh(std::string script, bool capture = true) {
  return {.program = "sh", .args = {"-c", std::move(script)}, .capture_output = capture};
}
// cat reads standard input to its end before anything is printed, so the command finishes only if
// that input ends.
Command CatErrOut(bool capture = true) { return Sh("cat; echo err >&2; echo out", capture); }
Command ExitAfterOutput(int status) { return Sh("echo partial; exit " + std::to_string(status)); }
Command ZeroBytes(int count) {
  return {.program = "head",
          .args = {"-c", std::to_string(count), "/dev/zero"},
          .capture_output = true};
}
Command SleepSeconds(int seconds) {
  return {.program = "sleep", .args = {std::to_string(seconds)}};
}
constexpr const char* kNoSuchProgram = "start valdry-no-such-program: No such file or directory";
#endif

// Each argument would change if a shell or a careless command line came between: the blank splits,
// ";" separates, $HOME, * and %PATH% expand, and the empty one vanishes.
TEST(Run, ArgumentsArriveUnchangedWithoutAShell) {
  auto out = process::Run(Context(), PrintArgs({"Office Laser", "a;b", "$HOME", "*", "",
                                                R"(say "hi")", R"(C:\a b\)", "%PATH%"}));
  ASSERT_TRUE(out.ok()) << out.error().Text();
  EXPECT_EQ(*out, "[Office Laser]\n[a;b]\n[$HOME]\n[*]\n[]\n[say \"hi\"]\n[C:\\a b\\]\n[%PATH%]\n");
}

TEST(Run, StandardInputIsEmptyAndStandardErrorDiscarded) {
  auto out = process::Run(Context(), CatErrOut());
  ASSERT_TRUE(out.ok()) << out.error().Text();
  EXPECT_EQ(*out, "out\n");
}

TEST(Run, OutputIsDiscardedUnlessCaptured) {
  auto out = process::Run(Context(), CatErrOut(/*capture=*/false));
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, "");
}

TEST(Run, FailuresCarryTheirCause) {
  auto exited = process::Run(Context(), ExitAfterOutput(3));
  ASSERT_FALSE(exited.ok());
  EXPECT_EQ(exited.error().Text(), "exit status 3");
  // The kind, not the text, separates a program that ran and failed from one that never started;
  // the missing program below must not carry it.
  EXPECT_TRUE(exited.error().Is(kErrExitStatus));

#ifndef _WIN32  // Windows has no signals
  // $$ is the shell's own process id, so the signal ends the direct child of Run and not a process
  // further down.
  auto killed = process::Run(Context(), Sh("kill -9 $$"));
  ASSERT_FALSE(killed.ok());
  EXPECT_EQ(killed.error().Text(), "terminated by signal 9");
#endif

  auto missing = process::Run(Context(), {.program = "valdry-no-such-program"});
  ASSERT_FALSE(missing.ok());
  if (!emulation::UnderQemuUser()) {  // there: "exit status 127" (emulation.h)
    // rfind from position 0 is a "starts with" test, needed because the Windows constant holds
    // only the first part of the message.
    EXPECT_EQ(missing.error().Text().rfind(kNoSuchProgram, 0), 0u) << missing.error().Text();
    EXPECT_FALSE(missing.error().Is(kErrExitStatus));
  }

  Command big = ZeroBytes(100000);
  big.max_output = 1000;
  auto too_big = process::Run(Context(), big);
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error().Text(), big.program + ": output larger than 1000 bytes");
}

#ifndef _WIN32
TEST(Run, OnlyTheStandardDescriptorsArePassedOn) {
  // A descriptor opened without close-on-exec, as asio opens its sockets: passed on, it would
  // keep this process's connection or listening socket open for as long as the program runs.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The final echo gives the script status 0 even when the last test in the loop is false, and
  // shows that the loop ran to its end.
  auto seen = process::Run(
      Context(), Sh("for fd in " + std::to_string(fds[0]) + " " + std::to_string(fds[1]) +
                    "; do test -e /proc/self/fd/$fd && echo \"$fd open\"; done; echo done"));
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_TRUE(seen.ok()) << seen.error().Text();
  EXPECT_EQ(*seen, "done\n");
}
#endif

// 300000 bytes exceed the usual 64 KiB pipe buffer on Linux, so the output must be read while the
// program runs; waiting for its exit first would block both sides.
TEST(Run, LargeOutputIsCollectedWhole) {
  auto out = process::Run(Context(), ZeroBytes(300000));
  ASSERT_TRUE(out.ok()) << out.error().Text();
  EXPECT_EQ(out->size(), 300000u);
}

TEST(Run, TheContextEndKillsTheProgram) {
  std::stop_source stop;
  // The thread uses stop by reference. It is declared after stop, so it is joined before stop is
  // destroyed.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  auto canceled = process::Run(Context(stop.get_token()), SleepSeconds(60));
  ASSERT_FALSE(canceled.ok());
  EXPECT_EQ(canceled.error().Text(), "context canceled");

  Command capturing = SleepSeconds(3);
  capturing.capture_output = true;
  // The sleeping program prints nothing and keeps its output open for 3 seconds, so the deadline
  // has to interrupt a run that is also collecting output.
  auto late = process::Run(Context().WithTimeout(100ms), capturing);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().Text(), "context deadline exceeded");
}

// Backslashes are doubled only in front of a quote. In a\\"b the two become four and the quote
// gets one more, five in all; in "C:\Temp\a b\" only the last is doubled, as the closing quote
// follows it.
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
