// Context: a cancellation signal (std::stop_token) plus an optional deadline. Every wait,
// request and loop takes one and ends promptly with "context canceled" or
// "context deadline exceeded". A default-constructed Context never ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>

#include "common/error.h"

namespace valdry {

inline constexpr std::string_view kErrCanceled = "context canceled";
inline constexpr std::string_view kErrDeadlineExceeded = "context deadline exceeded";

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  Context() = default;
  explicit Context(std::stop_token token, std::optional<Clock::time_point> deadline = {});

  // The same signal with a deadline no later than `deadline`.
  Context WithDeadline(Clock::time_point deadline) const;
  Context WithTimeout(Clock::duration timeout) const;

  const std::stop_token& Token() const { return token_; }
  std::optional<Clock::time_point> Deadline() const { return deadline_; }

  // True once the signal fired or the deadline passed.
  bool Done() const;
  // The reason the context ended: "context canceled" or "context deadline exceeded".
  // Call only when Done() is true.
  Error Err() const;
  // Ok while the context runs, its Err() once it ended.
  Result<void> Check() const;

  // Waits `duration`, or less when the context ends first (then returns Err()).
  Result<void> Sleep(Clock::duration duration) const;

  // Waits on `cv` (with `lock` held on entry and exit) until `ready()` holds or the context
  // ends; returns Err() in the second case. The context's end wakes the wait by itself.
  // `lock` is any lock that std::condition_variable_any accepts (std::unique_lock, MutexLock).
  template <typename Lock, typename Predicate>
  Result<void> Wait(std::condition_variable_any& cv, Lock& lock, Predicate ready) const {
    bool ok =
        deadline_ ? cv.wait_until(lock, token_, *deadline_, ready) : cv.wait(lock, token_, ready);
    if (ok) return Ok();
    return Err();
  }

  // As Wait, but also gives up after `timeout`; returns false when that limit ran out
  // (the context still running), true when `ready()` holds.
  template <typename Lock, typename Predicate>
  Result<bool> WaitFor(std::condition_variable_any& cv, Lock& lock, Clock::duration timeout,
                       Predicate ready) const {
    const auto limit = Clock::now() + timeout;
    const auto until = deadline_ && *deadline_ < limit ? *deadline_ : limit;
    if (cv.wait_until(lock, token_, until, ready)) return true;
    if (Done()) return Err();
    return false;
  }

 private:
  std::stop_token token_;
  std::optional<Clock::time_point> deadline_;
};

}  // namespace valdry
