#include "shell/qt/window_slot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

namespace valdry::shell::qt {
namespace {

struct FakeWindow {
  std::atomic<int> shown{0};
};

// The tray and the page may ask for the logs window at the same moment: one window is
// created, every other call shows that one.
TEST(WindowSlot, ConcurrentOpensCreateOneWindow) {
  constexpr int kThreads = 8;
  constexpr int kOpensPerThread = 50;
  WindowSlot<FakeWindow> slot;
  FakeWindow window;
  std::atomic<int> created{0};
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int i = 0; i < kOpensPerThread; ++i) {
        slot.OpenOrCreate(
            [&] {
              created.fetch_add(1);
              std::this_thread::yield();  // widen the window for a second creation
              return &window;
            },
            [](FakeWindow& existing) { existing.shown.fetch_add(1); });
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(created.load(), 1);
  EXPECT_EQ(window.shown.load(), kThreads * kOpensPerThread - 1);
  EXPECT_EQ(slot.Get(), &window);
}

}  // namespace
}  // namespace valdry::shell::qt
