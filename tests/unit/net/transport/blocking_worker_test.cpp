// The worker thread of the Windows streams: jobs off the io_context's thread, completions on
// it, and the owner (the stream) never destroyed on the worker's own thread, which its
// destructor joins.
#include "net/transport/blocking_worker.h"

#include <gtest/gtest.h>

#include <asio.hpp>

#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace valdry::net::transport {
namespace {

using Completion = BlockingWorker::Completion;

// An io_context run by a thread of its own until the fixture goes.
class BlockingWorkerTest : public testing::Test {
 protected:
  void TearDown() override {
    work_.reset();
    runner_.join();
  }
  std::thread::id IoThread() const { return runner_.get_id(); }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread runner_{[this] { io_.run(); }};
};

// A stream stand-in: it holds the worker, as the streams do, and reports the thread its
// destructor runs on (which joins the worker).
struct Owner {
  Owner(asio::io_context& io, std::promise<std::thread::id>& on_gone) : gone(on_gone), worker(io) {}
  ~Owner() { gone.set_value(std::this_thread::get_id()); }
  std::promise<std::thread::id>& gone;
  BlockingWorker worker;
};

TEST_F(BlockingWorkerTest, JobsRunInOrderOnTheWorkerAndCompletionsOnTheIoThread) {
  std::promise<std::thread::id> gone;
  auto owner = std::make_shared<Owner>(io_, gone);
  std::vector<std::thread::id> job_threads, completion_threads;
  std::vector<int> completed;
  std::promise<void> all_done;
  constexpr int kJobs = 3;
  for (int i = 0; i < kJobs; ++i) {
    owner->worker.Post(owner, [&, i]() -> Completion {
      job_threads.push_back(std::this_thread::get_id());
      return [&, i] {
        completion_threads.push_back(std::this_thread::get_id());
        completed.push_back(i);
        if (i + 1 == kJobs) all_done.set_value();
      };
    });
  }
  owner.reset();  // the jobs and their completions hold it now
  all_done.get_future().get();
  EXPECT_EQ(gone.get_future().get(), IoThread());
  EXPECT_EQ(completed, (std::vector<int>{0, 1, 2}));
  ASSERT_EQ(job_threads.size(), 3u);
  EXPECT_NE(job_threads[0], IoThread());
  EXPECT_NE(job_threads[0], std::this_thread::get_id());
  EXPECT_EQ(job_threads, std::vector<std::thread::id>(3, job_threads[0]));
  EXPECT_EQ(completion_threads, std::vector<std::thread::id>(3, IoThread()));
}

// The job holds the only other reference to its owner, as a stream's pending operation does:
// a job that blocks keeps the owner alive, and once it returns the owner goes on the
// io_context's thread, whose destructor call joins the worker (on the worker's own thread the
// join would fail).
TEST_F(BlockingWorkerTest, TheOwnerOutlivesItsJobAndGoesOnTheIoThread) {
  for (const bool with_completion : {true, false}) {
    SCOPED_TRACE(with_completion ? "with a completion" : "without a completion");
    std::promise<std::thread::id> gone;
    auto owner = std::make_shared<Owner>(io_, gone);
    std::promise<void> release;
    owner->worker.Post(owner, [&, held = owner]() -> Completion {
      release.get_future().wait();
      if (!with_completion) return nullptr;
      return [held] {};
    });
    const std::weak_ptr<Owner> weak = owner;
    owner.reset();
    EXPECT_FALSE(weak.expired()) << "the blocked job keeps its owner";
    release.set_value();
    EXPECT_EQ(gone.get_future().get(), IoThread());
  }
}

}  // namespace
}  // namespace valdry::net::transport
