// Buffer: the ring of the most recent log entries, which the logs window reads, with one
// subscriber that is told of every new entry. Threads: any; the subscriber runs on the
// thread that appended, after the lock is released, so it may call Snapshot().
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/mutex.h"
#include "common/thread_annotations.h"

namespace valdry::applog {

// One log record as the ring keeps it and the "log" event carries it.
struct Entry {
  std::int64_t time = 0;  // milliseconds since the Unix epoch
  std::string level;      // "INFO", "WARN", "ERROR"
  std::string message;
  std::string attrs;     // all attributes rendered into one line
  std::int64_t seq = 0;  // 1 for the first entry of the process, never reused
};

// {"time", "level", "message", "attrs", "seq"} in this order. Only the ordered form exists: the
// page reads the members in this order, and nlohmann::json would sort them by key.
void to_json(nlohmann::ordered_json& out, const Entry& entry);

class Buffer {
 public:
  // `capacity` must be at least 1.
  explicit Buffer(std::size_t capacity);

  // Adds `entry` with the next sequence number (its own Seq is ignored), pushing out the
  // oldest entry when full, then calls the subscriber.
  void Append(Entry entry);
  // Copies of all entries, oldest first.
  std::vector<Entry> Snapshot() const;
  // Makes `on_entry` the one subscriber, replacing any earlier one.
  void Subscribe(std::function<void(const Entry&)> on_entry);

 private:
  const std::size_t cap_;
  mutable SharedMutex mu_;
  std::vector<Entry> items_ VALDRY_GUARDED_BY(mu_);  // oldest first
  std::atomic<std::int64_t> seq_{0};
  std::function<void(const Entry&)> on_ VALDRY_GUARDED_BY(mu_);
};

}  // namespace valdry::applog
