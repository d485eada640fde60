// Token: the outcome of one Session operation (connect, subscribe, publish, disconnect),
// which any thread may wait on, any number of times.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <optional>

#include "common/context.h"
#include "common/error.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"

namespace valdry::net::mqtt {

class Token;

namespace detail {
// The shared state behind a Token; the Session completes it exactly once.
class TokenState {
 public:
  void Complete(Result<void> result);

 private:
  friend class mqtt::Token;
  mutable Mutex mu_;
  mutable std::condition_variable_any cv_;
  std::optional<Result<void>> result_ VALDRY_GUARDED_BY(mu_);
};
}  // namespace detail

class Token {
 public:
  explicit Token(std::shared_ptr<detail::TokenState> state) : state_(std::move(state)) {}

  // The operation's outcome, or the context's error when the context ends first (the
  // operation itself goes on).
  Result<void> Wait(const Context& ctx) const;
  // As Wait, but gives up after `timeout`: nullopt when the time ran out first.
  std::optional<Result<void>> WaitFor(const Context& ctx, Context::Clock::duration timeout) const;
  // True once the operation has finished.
  bool Done() const;

 private:
  std::shared_ptr<detail::TokenState> state_;
};

}  // namespace valdry::net::mqtt
