// The logs-window slot: empty until the first open creates the window, afterwards every open
// shows and focuses that same window. The check and the creation happen under one lock, so
// that two opens at the same moment (tray and page) never create two windows.
// Threads: any; `create` and `show` run on the calling thread, under the slot's lock.
#pragma once

#include <functional>
#include <mutex>

namespace valdry::shell::qt {

template <typename Window>
class WindowSlot {
 public:
  // Creates the window with `create` when the slot is empty (the new window shows itself),
  // otherwise passes the existing one to `show`.
  void OpenOrCreate(const std::function<Window*()>& create,
                    const std::function<void(Window&)>& show) {
    std::lock_guard lock(mu_);
    if (window_ != nullptr) {
      show(*window_);
      return;
    }
    window_ = create();
  }

  Window* Get() {
    std::lock_guard lock(mu_);
    return window_;
  }

 private:
  std::mutex mu_;
  Window* window_ = nullptr;  // lives until the process ends
};

}  // namespace valdry::shell::qt
