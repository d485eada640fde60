// The platform's TLS on a TCP connection (through `proxy` when given): OpenSSL on
// Linux, Schannel on Windows. Both take the system's trust anchors plus those of the CA
// file, check the broker's name and send it (SNI), and speak TLS 1.2 or newer.
// Threads: the io_context's thread (see stream.h).
#pragma once

#include <memory>

#include "net/transport/stream.h"
#include "net/transport/tcp_stream.h"

namespace valdry::net::transport {

std::shared_ptr<Stream> NewTlsStream(asio::io_context& io, const StreamOptions& options,
                                     std::optional<ProxyServer> proxy);

}  // namespace valdry::net::transport
