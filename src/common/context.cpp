/*
 * Answers whether work should stop, because of a stop request or a passed deadline. Derived
 * contexts share the stop token, and their deadline can only move closer.
 */
#include "common/context.h"

#include "common/mutex.h"

namespace valdry {

Context::Context(std::stop_token token, std::optional<Clock::time_point> deadline)
    : token_(std::move(token)), deadline_(deadline) {}

Context Context::WithDeadline(Clock::time_point deadline) const {
  // With a deadline 2 s away, asking for 5 s keeps the 2 s.
  if (deadline_ && *deadline_ < deadline) deadline = *deadline_;
  return Context(token_, deadline);
}

Context Context::WithTimeout(Clock::duration timeout) const {
  return WithDeadline(Clock::now() + timeout);
}

bool Context::Done() const {
  return token_.stop_requested() || (deadline_ && Clock::now() >= *deadline_);
}

Error Context::Err() const {
  // Cancellation wins when the deadline has passed as well.
  if (token_.stop_requested()) return Error(std::string(kErrCanceled), std::string(kErrCanceled));
  return Error(std::string(kErrDeadlineExceeded), std::string(kErrDeadlineExceeded));
}

Result<void> Context::Check() const {
  if (Done()) return Err();
  return Ok();
}

Result<void> Context::Sleep(Clock::duration duration) const {
  Mutex mu;
  std::condition_variable_any cv;
  MutexLock lock(mu);
  // The predicate never holds, so the wait ends by timeout, which counts as success, or by the
  // context's end.
  auto waited = WaitFor(cv, lock, duration, [] { return false; });
  if (!waited.ok()) return waited.error();
  return Ok();
}

}  // namespace valdry
