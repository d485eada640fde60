/*
 * Covers the handover from a running program to its replacement: reading the predecessor's process
 * id, passing it on in VALDRY_REPLACES_PID, quoting a Windows command line, and waiting for the
 * old process to end. The waiting tests set the variable in the test process itself, so they share
 * state and must not run side by side in one process. Where a live predecessor is needed, Sleeper
 * provides a real child process.
 */
#include "updater/restart.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#endif
#include <unistd.h>

#include <cstdlib>
#include <thread>
#include "common/process.h"

extern char** environ;

namespace valdry::updater {
namespace {

TEST(ParsePid, OnlyPlainPositiveNumbers) {
  EXPECT_EQ(ParsePid("4242"), 4242);
  // Signs, spaces and trailing characters are refused rather than skipped, and so is zero. The
  // last value has 20 digits and overflows even a 64-bit integer.
  for (const char* bad : {"", "0", "-5", "+5", " 5", "5 ", "5x", "x", "99999999999999999999"}) {
    EXPECT_FALSE(ParsePid(bad).has_value()) << bad;
  }
}

TEST(ReplacementEnvironment, SetsThePidOnceAndKeepsTheRest) {
  // Names are compared without regard to case, so both earlier settings go. They are compared
  // whole, so the one ending in PIDX stays. The new setting is put last.
  const std::vector<std::string> env{"PATH=/bin", "VALDRY_REPLACES_PID=1", "valdry_replaces_pid=2",
                                     "VALDRY_REPLACES_PIDX=3", "HOME=/root"};
  EXPECT_EQ(ReplacementEnvironment(env, 77),
            (std::vector<std::string>{"PATH=/bin", "VALDRY_REPLACES_PIDX=3", "HOME=/root",
                                      "VALDRY_REPLACES_PID=77"}));
}

TEST(WindowsCommandLine, QuotesSoTheRuntimeParsesTheSameArguments) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  // An argument is quoted when it is empty or holds a space or a quote. Backslashes are doubled
  // only in front of a quote, including the closing one: two before an inner quote become four,
  // plus one that escapes the quote itself. Without quoting, a final backslash stays single.
  const Case cases[] = {
      {{R"(C:\Program Files\Valdry\valdry.exe)"}, R"("C:\Program Files\Valdry\valdry.exe")"},
      {{R"(C:\valdry.exe)", "plain", ""}, R"(C:\valdry.exe plain "")"},
      {{"a", R"(say "hi")"}, R"(a "say \"hi\"")"},
      {{"a", R"(dir\ with space\)"}, R"(a "dir\ with space\\")"},
      {{"a", R"(back\\"quote)"}, R"(a "back\\\\\"quote")"},
      {{"a", R"(no\space\)"}, R"(a no\space\)"},
  };
  for (const auto& c : cases) EXPECT_EQ(process::WindowsCommandLine(c.args), c.line);
}

#ifndef _WIN32  // the Windows waiting is exercised by the self-update test under wine
// A child process that runs until it is killed.
class Sleeper {
 public:
  Sleeper() {
    // argv takes pointers to writable characters, hence arrays instead of literals. Sixty seconds
    // outlast the longest limit used with a Sleeper, 30 seconds, so a wait cannot succeed because
    // the child ended by itself.
    char sleep[] = "sleep";
    char seconds[] = "60";
    char* argv[] = {sleep, seconds, nullptr};
    EXPECT_EQ(posix_spawnp(&pid_, "sleep", nullptr, nullptr, argv, environ), 0);
  }
  ~Sleeper() {
    Kill();
    Reap();
  }
  pid_t pid() const { return pid_; }
  void Kill() { ::kill(pid_, SIGKILL); }
  // waitpid blocks until the child has ended, so the destructor kills it first. Otherwise it would
  // sit out the rest of the sleep.
  void Reap() {
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

#endif

TEST(WaitForPredecessor, ReturnsAtOnceWithoutTheVariable) {
  ::unsetenv("VALDRY_REPLACES_PID");
  // With a limit of an hour, an unwanted wait shows as a test that hangs.
  EXPECT_TRUE(WaitForPredecessor(Context(), std::chrono::hours(1)).ok());
}

#ifndef _WIN32
TEST(WaitForPredecessor, GivesUpOnAProcessThatKeepsRunning) {
  Sleeper predecessor;
  ::setenv("VALDRY_REPLACES_PID", std::to_string(predecessor.pid()).c_str(), 1);
  auto waited = WaitForPredecessor(Context(), std::chrono::milliseconds(300));
  ASSERT_FALSE(waited.ok());
  EXPECT_EQ(waited.error().Text(),
            "process " + std::to_string(predecessor.pid()) + " still running after 300ms");
  EXPECT_EQ(std::getenv("VALDRY_REPLACES_PID"), nullptr) << "later children must not see it";
}

TEST(WaitForPredecessor, AnExitedProcessCountsAsEndedBeforeItIsReaped) {
  Sleeper predecessor;
  ::setenv("VALDRY_REPLACES_PID", std::to_string(predecessor.pid()).c_str(), 1);
  // Declared after the predecessor, so the thread is joined before the Sleeper is destroyed. Until
  // then nobody reaps the child, and since signal 0 can still be sent to a zombie, that probe
  // alone would report it as running.
  std::jthread killer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    predecessor.Kill();  // a zombie until the destructor reaps it
  });
  EXPECT_TRUE(WaitForPredecessor(Context(), std::chrono::seconds(30)).ok());
}

TEST(WaitForPredecessor, EndsWithTheContext) {
  Sleeper predecessor;
  ::setenv("VALDRY_REPLACES_PID", std::to_string(predecessor.pid()).c_str(), 1);
  std::stop_source stop;
  // The stop comes after about 100 ms, while the process still runs and the limit is far off, so
  // cancellation is what ends the wait.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.request_stop();
  });
  auto waited = WaitForPredecessor(Context(stop.get_token()), std::chrono::seconds(30));
  ASSERT_FALSE(waited.ok());
  EXPECT_TRUE(waited.error().Is(kErrCanceled));
}

#endif

TEST(WaitForPredecessor, IgnoresGarbageAndItsOwnId) {
  // A process that waited for its own id would never see it end, so this value must be dropped
  // like unreadable text.
  for (std::string value : {std::string("garbage"), std::to_string(::getpid())}) {
    ::setenv("VALDRY_REPLACES_PID", value.c_str(), 1);
    EXPECT_TRUE(WaitForPredecessor(Context(), std::chrono::hours(1)).ok()) << value;
    EXPECT_EQ(std::getenv("VALDRY_REPLACES_PID"), nullptr);
  }
}

}  // namespace
}  // namespace valdry::updater
