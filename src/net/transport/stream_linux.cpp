#include "net/transport/stream.h"
#include "net/transport/tcp_stream.h"
#include "net/transport/tls_stream.h"
#include "net/transport/websocket_stream.h"

namespace valdry::net::transport {

std::shared_ptr<Stream> NewNodeStream(asio::io_context& io, StreamOptions options) {
  if (options.broker.scheme == BrokerScheme::kMqtt) {
    // Plain MQTT never goes through a proxy.
    return std::make_shared<TcpStream>(io, options, std::nullopt);
  }
  // Read at every connection, as curl reads it for every request.
  auto proxy = ProxyForTls(options.broker.host, ProcessEnvironment());
  if (!proxy.ok()) return NewFailedStream(Error::Wrap("proxy setting", proxy.error()));
  auto tls = NewTlsStream(io, options, std::move(*proxy));
  if (options.broker.scheme == BrokerScheme::kMqtts) return tls;
  return NewWebSocketStream(std::move(tls), options);
}

}  // namespace valdry::net::transport
