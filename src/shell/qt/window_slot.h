// The logs-window slot: empty until the first open creates the window, afterwards every open
// shows and focuses that same window. The check and the creation happen under one lock, so
// that two opens at the same moment never create two windows. (The shell opens the logs
// window on its user-interface thread only; the lock keeps the slot right for any caller.)
// Threads: any; `create` and `show` run on the calling thread, under the slot's lock.
#pragma once

#include <functional>

#include "common/mutex.h"

namespace valdry::shell::qt {

template <typename Window>
class WindowSlot {
 public:
  // Creates the window with `create` when the slot is empty (the new window shows itself),
  // otherwise passes the existing one to `show`.
  void OpenOrCreate(const std::function<Window*()>& create,
                    const std::function<void(Window&)>& show) {
    MutexLock lock(mu_);
    if (window_ != nullptr) {
      show(*window_);
      return;
    }
    window_ = create();
  }

  Window* Get() {
    MutexLock lock(mu_);
    return window_;
  }

 private:
  Mutex mu_;
  Window* window_ VALDRY_GUARDED_BY(mu_) = nullptr;  // lives until the process ends
};

}  // namespace valdry::shell::qt
