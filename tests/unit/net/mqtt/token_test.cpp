// Waiting on a Token: the outcome, a time limit, and the caller's context.
#include "net/mqtt/token.h"

#include <gtest/gtest.h>

#include <thread>

namespace valdry::net::mqtt {
namespace {

using namespace std::chrono_literals;

TEST(Token, WaitGivesTheOutcomeToEveryWaiter) {
  auto state = std::make_shared<detail::TokenState>();
  Token token(state);
  EXPECT_FALSE(token.Done());
  // The lambda holds its own reference to the state, and the jthread joins when the test's scope
  // ends, also after a failed ASSERT.
  std::jthread completer([state] {
    std::this_thread::sleep_for(10ms);
    state->Complete(Error("not Authorized"));
    state->Complete(Ok());  // only the first outcome counts
  });
  auto first = token.Wait(Context());
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().Text(), "not Authorized");
  EXPECT_TRUE(token.Done());
  // This holds whether or not the second Complete has run yet, since it must not replace the
  // stored error.
  EXPECT_EQ(token.Wait(Context()).error().Text(), "not Authorized");
}

TEST(Token, WaitForTellsATimeoutFromAnOutcome) {
  auto state = std::make_shared<detail::TokenState>();
  Token token(state);
  // An empty optional means the limit ran out; an outcome, even an error, fills it.
  EXPECT_EQ(token.WaitFor(Context(), 5ms), std::nullopt);
  state->Complete(Ok());
  auto done = token.WaitFor(Context(), 1h);
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(done->ok());
}

TEST(Token, TheContextEndsTheWaitNotTheOperation) {
  auto state = std::make_shared<detail::TokenState>();
  Token token(state);
  std::stop_source source;
  // Capturing by reference works because source is declared first, so the thread is joined before
  // source is destroyed.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(10ms);
    source.request_stop();
  });
  auto waited = token.Wait(Context(source.get_token()));
  ASSERT_FALSE(waited.ok());
  EXPECT_EQ(waited.error().Text(), "context canceled");
  // The context's 5ms end before the 1h limit, so the result is an error and not nullopt.
  auto limited = token.WaitFor(Context().WithTimeout(5ms), 1h);
  ASSERT_TRUE(limited.has_value());
  EXPECT_EQ(limited->error().Text(), "context deadline exceeded");
  EXPECT_FALSE(token.Done());
}

}  // namespace
}  // namespace valdry::net::mqtt
