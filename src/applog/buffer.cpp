#include "applog/buffer.h"

namespace valdry::applog {
void to_json(nlohmann::ordered_json& out, const Entry& entry) {
  out = nlohmann::ordered_json::object();
  out["time"] = entry.time;
  out["level"] = entry.level;
  out["message"] = entry.message;
  out["attrs"] = entry.attrs;
  out["seq"] = entry.seq;
}

Buffer::Buffer(std::size_t capacity) : cap_(capacity == 0 ? 1 : capacity) { items_.reserve(cap_); }

void Buffer::Append(Entry entry) {
  // The number is taken before the lock: under contention entries may land out of Seq order,
  // but every Seq is unique.
  entry.seq = seq_.fetch_add(1) + 1;
  std::function<void(const Entry&)> subscriber;
  {
    WriterLock lock(mu_);
    if (items_.size() == cap_) items_.erase(items_.begin());
    items_.push_back(entry);
    subscriber = on_;
  }
  if (subscriber) subscriber(entry);
}

std::vector<Entry> Buffer::Snapshot() const {
  ReaderLock lock(mu_);
  return items_;
}

void Buffer::Subscribe(std::function<void(const Entry&)> on_entry) {
  WriterLock lock(mu_);
  on_ = std::move(on_entry);
}

}  // namespace valdry::applog
