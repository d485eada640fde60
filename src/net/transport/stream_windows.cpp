#include "net/transport/stream.h"
#include "net/transport/tcp_stream.h"

namespace valdry::net::transport {

std::shared_ptr<Stream> NewStream(asio::io_context& io, StreamOptions options) {
  if (options.broker.scheme == BrokerScheme::kMqtt) {
    return std::make_shared<TcpStream>(io, options.broker.host, options.broker.port, std::nullopt);
  }
  return NewFailedStream(Error("TLS and WebSocket links are not built for Windows yet"));
}

}  // namespace valdry::net::transport
