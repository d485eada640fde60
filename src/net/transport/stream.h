// The byte stream under the MQTT session: plain TCP, TLS, or WebSocket over TLS, the TLS
// ones through the proxy the system names for the broker (an HTTP proxy's CONNECT tunnel;
// plain MQTT never takes a proxy). The MQTT code above sees bytes only; how they travel is
// chosen here from the broker's address.
//
//   auto stream = transport::NewStream(io, {.broker = address, .ca_file = settings.ca_file});
//   stream->Open([](Result<void> opened) { ... });  // resolve, connect, tunnel, handshakes
//   stream->ReadSome(buffer, size, [](Result<std::size_t> got) { ... });
//   stream->Write(bytes, size, [](Result<void> written) { ... });
//
// Threads: the io_context's thread only (the Session's network thread) calls every method
// and runs every handler. One read and one write may be in flight at once. A handler that
// is still pending when Close() is called runs later with an error; the stream stays alive
// until its handlers have run (the pending operations hold it). On Windows the calls that
// block (the look-up of the system's proxy, WinHTTP's WebSocket) run on worker threads of the
// stream's own (blocking_worker.h), which Close() makes return and the stream joins when it goes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/broker_address.h"
#include "common/error.h"
#include "net/transport/proxy.h"

namespace asio {
class io_context;
}

namespace valdry::net::transport {

class NodeOrder;  // node_order.h

// Error kind of a read that ended because the broker closed the connection in order
// (TCP end of stream, or a WebSocket close frame); its text is "connection closed by broker".
inline constexpr std::string_view kErrClosedByPeer = "transport closed by peer";

// What a stream reports while it opens, on the io_context's thread. A node is "address:port"
// as dialled, or the broker's "host:port" when a proxy dials it for us.
struct NodeEvents {
  // The stream starts the TCP connection to a node (to the proxy for a tunnel to the broker).
  std::function<void(const std::string& node)> on_dialling;
  // The TCP connection to a node is up (through the proxy's tunnel when there is one); the
  // TLS, WebSocket and MQTT handshakes are still to come.
  std::function<void(const std::string& node)> on_reached;
  // A node was passed over: it refused, did not answer within the connect limit, or failed
  // its handshake. The stream goes on with the next node, if there is one.
  std::function<void(const std::string& node, const Error& error)> on_failed;
};

struct StreamOptions {
  BrokerAddress broker;
  std::string ca_file;  // extra PEM trust anchors for TLS, or empty
  // How long one address may take to accept the TCP connection (and a proxy to answer our
  // CONNECT); a broker with several nodes gives each its own limit.
  std::chrono::milliseconds connect_limit{30'000};
  NodeEvents events;
  // Largest WebSocket frame accepted from the broker, by default the largest MQTT packet; a
  // larger one breaks the connection. Frames are read in pieces, never held whole.
  std::uint64_t max_frame_size = 268'435'455 + 5;
  // The order in which the broker's nodes are tried, which the stream keeps up to date
  // (node_order.h). Nothing: the process's, shared by every stream of the process, so that
  // what one connection learnt holds for the next ones.
  std::shared_ptr<NodeOrder> node_order;
};

class Stream {
 public:
  using OpenHandler = std::function<void(Result<void> opened)>;
  using ReadHandler = std::function<void(Result<std::size_t> read)>;
  using WriteHandler = std::function<void(Result<void> written)>;

  virtual ~Stream() = default;

  // Resolves the host (or the proxy's), connects, opens the tunnel, does the TLS and
  // WebSocket handshakes. Errors name their step and the peer: "dial tcp host:port: ...",
  // "proxy 127.0.0.1:3128: CONNECT to host:port refused: 403 Forbidden",
  // "tls handshake with host:port: certificate verify failed: hostname mismatch",
  // "websocket upgrade: the broker answered 404 Not Found instead of 101".
  virtual void Open(OpenHandler done) = 0;
  // Reads at least one byte of the broker's stream into `data`; kErrClosedByPeer when the
  // broker ended it, "read: ..." for other failures.
  virtual void ReadSome(char* data, std::size_t size, ReadHandler done) = 0;
  // Writes all `size` bytes; `data` must stay valid until `done` runs. Failures: "write: ...".
  virtual void Write(const char* data, std::size_t size, WriteHandler done) = 0;
  // Ends our direction in order (TCP: shutdown for sending; WebSocket: a close frame) while
  // reads go on until the broker closes its end.
  virtual void ShutdownSend() = 0;
  // Closes at once; pending operations finish with an error.
  virtual void Close() = 0;

  // The MQTT session's word on the node that this stream reached, kept in the node order by
  // the stream NewStream returns (the streams under it ignore it): the node accepted the
  // session (its CONNACK), so it takes its place among the others again ...
  virtual void NodeAccepted() {}
  // ... or the connection broke after it had opened (a read or write failed, the broker closed
  // it), so the node is tried after the others next time.
  virtual void NodeDropped() {}
};

// The stream that reaches `options.broker` its scheme's way, through the proxy the system
// names for it: on Linux the environment's (proxy.h), on Windows the user's proxy settings.
// A proxy setting that cannot be read is the error of Open. Open tries the nodes of a broker
// (the URL's entries, and the addresses of each name) one after another in the order of
// options.node_order, and fails with the last node's error when none could be opened. This
// stream is the one that keeps the order: the nodes that fail to open, and what the session
// says of the node reached (NodeAccepted, NodeDropped).
std::shared_ptr<Stream> NewStream(asio::io_context& io, StreamOptions options);

// The stream to a broker URL's first node alone (options.broker.other_nodes is ignored);
// NewStream's part that differs between Linux and Windows.
std::shared_ptr<Stream> NewNodeStream(asio::io_context& io, StreamOptions options);

}  // namespace valdry::net::transport
