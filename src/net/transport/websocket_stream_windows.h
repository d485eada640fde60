// MQTT over WinHTTP's WebSocket (wss): WinHTTP brings the user's proxy (SystemProxyFor) and
// the answer to its challenges (proxy_credentials_windows.h), the TLS and the framing. The upgrade
// asks for the "mqtt" subprotocol; an answer other than 101 with "mqtt" is an error naming the
// status. The server's certificate is checked as the HTTPS client checks it (the CA file's anchors
// included). WinHTTP's calls block, so they run on two worker threads of the stream's own
// (blocking_worker.h); their results are posted to the io_context, whose thread never waits for
// the network. Close() closes the WinHTTP handles, which makes a call that waits on them return,
// and ends the proxy look-up of an upgrade in progress; the workers are joined when the stream
// goes. Windows builds only.
// Threads: every method on the io_context's thread (see stream.h); WinHTTP's calls on the
// stream's two workers: one receives, the other looks the proxy up, upgrades, sends and shuts
// down.
#pragma once

#include <memory>

#include "net/transport/stream.h"

namespace valdry::net::transport {

std::shared_ptr<Stream> NewWinHttpWebSocketStream(asio::io_context& io,
                                                  const StreamOptions& options);

}  // namespace valdry::net::transport
