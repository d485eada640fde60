// ContextWatch: ends a call that takes no Context when the Context ends. A blocking call of the
// system (WinHTTP's, for one) can often be made to return from another thread, by closing the
// handle it waits on; the watch does that on a thread of its own, which it joins when it goes.
//
//   ContextWatch watch(ctx, [&] { CloseTheHandle(); });
//   BlockingCall();  // returns early once the watch closed the handle
//
// Threads: constructed and destroyed on one thread; `on_end` runs on the watch's own thread,
// at most once, and only while the watch exists (the destructor waits for it to return).
#pragma once

#include <condition_variable>
#include <functional>
#include <thread>

#include "common/context.h"
#include "common/mutex.h"

namespace valdry {

class ContextWatch {
 public:
  // Calls `on_end` when `ctx` is cancelled or its deadline passes while the watch exists.
  ContextWatch(const Context& ctx, std::function<void()> on_end);
  // Wakes the watch's thread and joins it; `on_end` has returned (or never runs) afterwards.
  ~ContextWatch();
  ContextWatch(const ContextWatch&) = delete;
  ContextWatch& operator=(const ContextWatch&) = delete;

 private:
  // The watch's thread: waits until the destructor or the context's end.
  void watch(const Context& ctx, const std::function<void()>& on_end) VALDRY_EXCLUDES(lock_);

  Mutex lock_;
  std::condition_variable_any wake_;
  bool finished_ VALDRY_GUARDED_BY(lock_) = false;
  std::thread thread_;  // last: it starts once the members above exist
};

}  // namespace valdry
