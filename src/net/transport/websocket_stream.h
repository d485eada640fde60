// MQTT over a WebSocket on another stream (TLS): the upgrade on Open, then every write one
// binary frame and every read the payload of the broker's data frames; pings are answered.
// Threads: the io_context's thread (see stream.h).
#pragma once

#include <memory>

#include "net/transport/stream.h"

namespace valdry::net::transport {

std::shared_ptr<Stream> NewWebSocketStream(std::shared_ptr<Stream> inner,
                                           const StreamOptions& options);

}  // namespace valdry::net::transport
