#include "net/transport/blocking_worker.h"

#include <utility>

#include <asio/post.hpp>

namespace valdry::net::transport {

BlockingWorker::BlockingWorker(asio::io_context& io) : io_(io), thread_([this] { run(); }) {}

BlockingWorker::~BlockingWorker() {
  {
    MutexLock guard(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void BlockingWorker::Post(std::shared_ptr<void> owner, Job job) {
  {
    MutexLock guard(lock_);
    jobs_.push_back(Entry{std::move(owner), std::move(job), asio::make_work_guard(io_)});
  }
  wake_.notify_all();
}

void BlockingWorker::run() {
  for (;;) {
    std::optional<Entry> entry;
    {
      MutexLock guard(lock_);
      wake_.wait(guard, [this]() VALDRY_REQUIRES(lock_) { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      entry.emplace(std::move(jobs_.front()));
      jobs_.pop_front();
    }
    Completion completion = entry->job();
    // What the job holds goes here, while the owner is still held; from the post on, this
    // thread holds nothing of the owner's.
    entry->job = nullptr;
    asio::post(io_, [owner = std::move(entry->owner), completion = std::move(completion)] {
      if (completion) completion();
    });
    // The work guard goes last: the io_context keeps running until the completion is queued.
  }
}

}  // namespace valdry::net::transport
