/*
 * Tests how waits end through a Context: by a stop token, by a deadline, or by the wait's own
 * timeout or predicate. Sleep and WaitFor block the calling thread and return the reason as a
 * Result, whereas ContextWatch runs a callback from another thread to break up a call that knows
 * nothing of the context.
 */
#include "common/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "common/context_watch.h"

namespace valdry {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  Context ctx;
  EXPECT_FALSE(ctx.Done());
  EXPECT_TRUE(ctx.Check().ok());
  EXPECT_TRUE(ctx.Sleep(1ms).ok());
}

TEST(Context, SleepEndsWhenTheSignalFires) {
  std::stop_source source;
  Context ctx(source.get_token());
  // The stop arrives about 20 ms into a sleep of one hour, so a Sleep that ignored the token would
  // hang here.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(20ms);
    source.request_stop();
  });
  auto slept = ctx.Sleep(1h);
  ASSERT_FALSE(slept.ok());
  EXPECT_EQ(slept.error().Text(), "context canceled");
  EXPECT_TRUE(slept.error().Is(kErrCanceled));
}

TEST(Context, DeadlineEndsWaits) {
  Context ctx = Context().WithTimeout(10ms);
  auto slept = ctx.Sleep(1h);
  ASSERT_FALSE(slept.ok());
  EXPECT_EQ(slept.error().Text(), "context deadline exceeded");
  EXPECT_TRUE(ctx.Done());
}

TEST(Context, ChildDeadlineNeverExtendsTheParents) {
  Context parent = Context().WithTimeout(1s);
  Context child = parent.WithTimeout(1h);
  // The earlier deadline wins: the parent's 1 s beats the child's 1 h.
  EXPECT_EQ(child.Deadline(), parent.Deadline());
}

TEST(Context, WaitForReportsReadyTimeoutAndCancel) {
  std::stop_source source;
  Context ctx(source.get_token());
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  auto ready = ctx.WaitFor(cv, lock, 1h, [] { return true; });
  ASSERT_TRUE(ready.ok());
  EXPECT_TRUE(*ready);
  // Running out of time is a normal result, ok() with false. An error is kept for the end of the
  // context itself.
  auto timed_out = ctx.WaitFor(cv, lock, 5ms, [] { return false; });
  ASSERT_TRUE(timed_out.ok());
  EXPECT_FALSE(*timed_out);
  source.request_stop();
  auto cancelled = ctx.WaitFor(cv, lock, 1h, [] { return false; });
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().Text(), "context canceled");
}

// The watch ends a blocking call (here: a wait on a future) from its own thread, on either end
// of the context.
TEST(ContextWatch, EndsTheCallWhenTheContextEnds) {
  const struct {
    const char* name;
    bool cancel;  // else the deadline passes
  } cases[] = {{"cancelled", true}, {"deadline", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::stop_source source;
    const Context ctx =
        c.cancel ? Context(source.get_token()) : Context(source.get_token()).WithTimeout(10ms);
    std::promise<std::thread::id> ended;
    ContextWatch watch(ctx, [&] { ended.set_value(std::this_thread::get_id()); });
    if (c.cancel) source.request_stop();
    // get() blocks until the callback has run. Comparing thread ids matters in the cancelled case,
    // where a plain stop callback would run on this thread, inside request_stop.
    EXPECT_NE(ended.get_future().get(), std::this_thread::get_id());
  }
}

TEST(ContextWatch, GoneBeforeTheContextEndsItNeverCalls) {
  std::stop_source source;
  std::atomic<int> calls{0};
  {
    // The watch is destroyed before the stop is requested, and from then on its callback must not
    // run.
    ContextWatch watch(Context(source.get_token()), [&] { ++calls; });
  }
  source.request_stop();
  {
    ContextWatch forever(Context(), [&] { ++calls; });
  }  // a context that never ends
  EXPECT_EQ(calls.load(), 0);
}

}  // namespace
}  // namespace valdry
