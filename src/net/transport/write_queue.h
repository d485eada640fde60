// Writes to a stream one piece at a time and in order, for a stream layered on another whose
// writes must not overlap: the TLS records of the Windows link and the WebSocket frames share
// their stream with what the layer answers on its own (Schannel's messages, pongs, the close).
// Threads: the io_context's thread (see stream.h).
#pragma once

#include <deque>
#include <memory>
#include <string>

#include "net/transport/stream.h"

namespace valdry::net::transport {

class WriteQueue {
 public:
  explicit WriteQueue(std::shared_ptr<Stream> inner) : inner_(std::move(inner)) {}

  // Writes `bytes` after what is queued before them; then calls `done` (when given) with the
  // result. `owner` (the layer that holds this queue) is kept alive until then.
  void Send(std::string bytes, Stream::WriteHandler done, std::shared_ptr<void> owner);

 private:
  struct Outgoing {
    std::string bytes;
    Stream::WriteHandler done;  // may be empty
  };

  void writeFront(std::shared_ptr<void> owner);

  std::shared_ptr<Stream> inner_;
  std::deque<Outgoing> outgoing_;
};

}  // namespace valdry::net::transport
