#include "common/context_watch.h"

#include <utility>

namespace valdry {

ContextWatch::ContextWatch(const Context& ctx, std::function<void()> on_end)
    : thread_([this, ctx, on_end = std::move(on_end)] { watch(ctx, on_end); }) {}

ContextWatch::~ContextWatch() {
  {
    MutexLock guard(lock_);
    finished_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void ContextWatch::watch(const Context& ctx, const std::function<void()>& on_end) {
  bool ended = false;
  {
    MutexLock guard(lock_);
    // The wait calls the predicate with the lock held.
    ended = !ctx.Wait(wake_, guard, [this]() VALDRY_REQUIRES(lock_) { return finished_; }).ok();
  }
  // Called with the lock released: it is never held while another is taken.
  if (ended) on_end();
}

}  // namespace valdry
