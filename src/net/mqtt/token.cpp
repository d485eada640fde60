/*
 * Stores the outcome of an operation once and hands copies of it to the waiting threads.
 * Complete() sets the result under the state's mutex and wakes the waiters, whose predicates test
 * that same result, so a Wait() that begins after completion returns at once.
 */
#include "net/mqtt/token.h"

namespace valdry::net::mqtt {

void detail::TokenState::Complete(Result<void> result) {
  {
    MutexLock lock(mu_);
    if (result_) return;
    result_ = std::move(result);
  }
  // Notified after the lock is released, so a woken waiter does not run straight into a held
  // mutex.
  cv_.notify_all();
}

Result<void> Token::Wait(const Context& ctx) const {
  detail::TokenState& state = *state_;
  MutexLock lock(state.mu_);
  // The wait calls the predicate with the lock held.
  const auto done = [&state]() VALDRY_REQUIRES(state.mu_) { return state.result_.has_value(); };
  if (auto waited = ctx.Wait(state.cv_, lock, done); !waited) return waited.error();
  return *state.result_;
}

std::optional<Result<void>> Token::WaitFor(const Context& ctx,
                                           Context::Clock::duration timeout) const {
  detail::TokenState& state = *state_;
  MutexLock lock(state.mu_);
  const auto done = [&state]() VALDRY_REQUIRES(state.mu_) { return state.result_.has_value(); };
  auto waited = ctx.WaitFor(state.cv_, lock, timeout, done);
  if (!waited) return Result<void>(waited.error());
  // A false value means the timeout passed with the context still alive; an ended context was
  // returned above as an error.
  if (!*waited) return std::nullopt;
  return *state.result_;
}

bool Token::Done() const {
  MutexLock lock(state_->mu_);
  return state_->result_.has_value();
}

}  // namespace valdry::net::mqtt
