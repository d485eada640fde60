// The Windows streams: plain TCP for mqtt, Schannel on a TCP connection (through the user's
// proxy as a CONNECT tunnel) for mqtts, WinHTTP's WebSocket for wss.
#include <winsock2.h>
// winsock2.h before windows.h (Asio's rule).
#include <fmt/format.h>
#include <asio.hpp>

#include <stop_token>

#include "common/context.h"
#include "common/text.h"
#include "net/transport/blocking_worker.h"
#include "net/transport/stream.h"
#include "net/transport/system_proxy.h"
#include "net/transport/tcp_stream.h"
#include "net/transport/tls_stream.h"
#include "net/transport/websocket_stream_windows.h"

namespace valdry::net::transport {
namespace {

// TLS through the proxy the user's settings name for https://host:port. Reading them may
// run a PAC script, which can take seconds: the stream's worker thread looks the proxy up,
// within the connect limit, and the TLS stream is made and opened on the io_context's thread
// once it is known. Close() ends a look-up in progress (its WinHTTP session is closed).
// Threads: the io_context's thread (stream.h); the look-up on the stream's worker
// (blocking_worker.h), joined when the stream goes.
class SystemProxyTlsStream final : public Stream,
                                   public std::enable_shared_from_this<SystemProxyTlsStream> {
 public:
  SystemProxyTlsStream(asio::io_context& io, StreamOptions options)
      : io_(io), options_(std::move(options)), worker_(io) {}

  void Open(OpenHandler done) override {
    const Context ctx =
        Context(closing_.get_token(), Context::Clock::now() + options_.connect_limit);
    worker_.Post(shared_from_this(), [this, ctx, done = std::move(done)]() mutable {
      const BrokerAddress& broker = options_.broker;
      const std::string url = "https://" + JoinHostPort(broker.host, broker.port) + "/";
      auto proxy = SystemProxyFor(ctx, url, broker.host, broker.port);
      return BlockingWorker::Completion(
          [this, done = std::move(done), proxy = std::move(proxy)]() mutable {
            proxyKnown(std::move(proxy), std::move(done));
          });
    });
  }

  void ReadSome(char* data, std::size_t size, ReadHandler done) override {
    if (!tls_) return done(Error("read: the connection is not open"));
    tls_->ReadSome(data, size, std::move(done));
  }

  void Write(const char* data, std::size_t size, WriteHandler done) override {
    if (!tls_) return done(Error("write: the connection is not open"));
    tls_->Write(data, size, std::move(done));
  }

  void ShutdownSend() override {
    if (tls_) tls_->ShutdownSend();
  }

  void Close() override {
    closed_ = true;
    closing_.request_stop();
    if (tls_) tls_->Close();
  }

 private:
  void proxyKnown(Result<std::optional<ProxyServer>> proxy, OpenHandler done) {
    if (closed_) return done(Error("connection closed"));
    if (!proxy.ok()) return done(Error::Wrap("proxy setting", proxy.error()));
    tls_ = NewTlsStream(io_, options_, std::move(*proxy));
    tls_->Open(std::move(done));
  }

  asio::io_context& io_;
  StreamOptions options_;
  std::shared_ptr<Stream> tls_;
  bool closed_ = false;
  std::stop_source closing_;  // ends the look-up's Context on Close()
  BlockingWorker worker_;     // last: joined first when the stream goes
};

}  // namespace

std::shared_ptr<Stream> NewNodeStream(asio::io_context& io, StreamOptions options) {
  switch (options.broker.scheme) {
    case BrokerScheme::kMqtt:
      // Plain MQTT never goes through a proxy.
      return std::make_shared<TcpStream>(io, options, std::nullopt);
    case BrokerScheme::kMqtts:
      return std::make_shared<SystemProxyTlsStream>(io, std::move(options));
    case BrokerScheme::kWss:
      return NewWinHttpWebSocketStream(io, options);
  }
  return NewFailedStream(Error("unknown broker scheme"));
}

}  // namespace valdry::net::transport
