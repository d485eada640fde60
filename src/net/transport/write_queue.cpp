/*
 * Keeps each piece at the front of a queue until the inner stream reports its write done, then
 * starts the next one.
 */
#include "net/transport/write_queue.h"

#include <utility>

namespace valdry::net::transport {

void WriteQueue::Send(std::string bytes, Stream::WriteHandler done, std::shared_ptr<void> owner) {
  outgoing_.push_back({std::move(bytes), std::move(done)});
  if (outgoing_.size() == 1) writeFront(std::move(owner));
}

void WriteQueue::writeFront(std::shared_ptr<void> owner) {
  const Outgoing& front = outgoing_.front();
  inner_->Write(front.bytes.data(), front.bytes.size(),
                [this, owner = std::move(owner)](Result<void> written) mutable {
                  Stream::WriteHandler done = std::move(outgoing_.front().done);
                  outgoing_.pop_front();
                  // Started before done is called: a Send made inside done then cannot lead to a
                  // second, overlapping write.
                  if (!outgoing_.empty()) writeFront(owner);
                  if (done) done(std::move(written));
                });
}

}  // namespace valdry::net::transport
