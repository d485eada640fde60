// BlockingWorker: a stream's own thread for calls that block (WinHTTP's, the system proxy
// look-up), so that the io_context's thread never waits for them. It runs the jobs posted to
// it one after another; each job returns its completion, which runs on the io_context's
// thread.
//
//   worker_.Post(shared_from_this(), [this, done] {
//     Result<void> r = blockingCall();  // on the worker's thread
//     return [done, r] { done(r); };    // on the io_context's thread
//   });
//
// Ownership: a job comes with its owner (the stream that holds the worker). The queue keeps the
// owner until the job has run and its completion has been handed to the io_context, and the
// completion keeps it until it has run (or the io_context drops it unrun): the owner outlives
// its jobs, and its last reference never goes on the worker's own thread. So the owner's
// destructor, wherever it runs, finds the worker idle and joins it (~BlockingWorker); a job
// that blocks keeps its owner alive, and the owner's Close() must make the blocking call return
// (close the handle it waits on, cancel the Context it watches). Until the completion is handed
// over, the io_context is kept from running out of work.
// Threads: Post() from any thread; jobs on the worker's thread; completions on the io_context's
// thread; the destructor on any thread but the worker's own.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "common/mutex.h"

namespace valdry::net::transport {

class BlockingWorker {
 public:
  using Completion = std::function<void()>;  // may be empty: nothing to run
  using Job = std::function<Completion()>;

  explicit BlockingWorker(asio::io_context& io);
  // Ends the thread once the jobs posted so far have run, and joins it.
  ~BlockingWorker();
  BlockingWorker(const BlockingWorker&) = delete;
  BlockingWorker& operator=(const BlockingWorker&) = delete;

  // Runs `job` after the jobs posted before it, holding `owner` as described above.
  void Post(std::shared_ptr<void> owner, Job job) VALDRY_EXCLUDES(lock_);

 private:
  struct Entry {
    std::shared_ptr<void> owner;
    Job job;
    asio::executor_work_guard<asio::io_context::executor_type> work;
  };

  void run() VALDRY_EXCLUDES(lock_);

  asio::io_context& io_;
  Mutex lock_;
  std::condition_variable_any wake_;
  std::deque<Entry> jobs_ VALDRY_GUARDED_BY(lock_);
  bool stopping_ VALDRY_GUARDED_BY(lock_) = false;
  std::thread thread_;  // last: it starts once the members above exist
};

}  // namespace valdry::net::transport
