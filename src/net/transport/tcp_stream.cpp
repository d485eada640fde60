#include "net/transport/tcp_stream.h"

#include <fmt/format.h>

#include "common/text.h"

namespace valdry::net::transport {

using asio::ip::tcp;

namespace {

class FailedStream final : public Stream {
 public:
  explicit FailedStream(Error error) : error_(std::move(error)) {}
  void Open(OpenHandler done) override { done(error_); }
  void ReadSome(char*, std::size_t, ReadHandler done) override { done(error_); }
  void Write(const char*, std::size_t, WriteHandler done) override { done(error_); }
  void ShutdownSend() override {}
  void Close() override {}

 private:
  Error error_;
};

}  // namespace

std::shared_ptr<Stream> NewFailedStream(Error error) {
  return std::make_shared<FailedStream>(std::move(error));
}

Error ReadError(const asio::error_code& ec) {
  if (ec == asio::error::eof) {
    return Error("connection closed by broker", std::string(kErrClosedByPeer));
  }
  return Error("read: " + ec.message());
}

Error WriteError(const asio::error_code& ec) { return Error("write: " + ec.message()); }

TcpStream::TcpStream(asio::io_context& io, std::string host, std::uint16_t port,
                     std::optional<ProxyServer> proxy)
    : resolver_(io),
      socket_(io),
      host_(std::move(host)),
      port_(port),
      proxy_(std::move(proxy)),
      peer_(JoinHostPort(host_, port_)) {}

void TcpStream::Open(OpenHandler done) {
  // Through a proxy, the proxy's name is resolved and dialled; the broker's is its business.
  const std::string& host = proxy_ ? proxy_->host : host_;
  const std::uint16_t port = proxy_ ? proxy_->port : port_;
  resolver_.async_resolve(
      host, std::to_string(port),
      [self = shared_from_this(), done = std::move(done)](
          const asio::error_code& ec, const tcp::resolver::results_type& endpoints) mutable {
        const std::string dialled =
            self->proxy_ ? "proxy " + self->proxy_->Describe() : self->peer_;
        if (ec) {
          const std::string& name = self->proxy_ ? self->proxy_->host : self->host_;
          return done(Error(
              fmt::format("resolve {}{}: {}", self->proxy_ ? "proxy " : "", name, ec.message())));
        }
        asio::async_connect(
            self->socket_, endpoints,
            [self, done = std::move(done), dialled](const asio::error_code& ec2,
                                                    const tcp::endpoint&) mutable {
              if (ec2) return done(Error(fmt::format("dial tcp {}: {}", dialled, ec2.message())));
              asio::error_code ignored;
              self->socket_.set_option(tcp::no_delay(true), ignored);
              self->connected(std::move(done));
            });
      });
}

void TcpStream::connected(OpenHandler done) {
  if (!proxy_) return done(Ok());
  request_ = ConnectRequest(*proxy_, host_, port_);
  asio::async_write(socket_, asio::buffer(request_),
                    [self = shared_from_this(), done = std::move(done)](const asio::error_code& ec,
                                                                        std::size_t) mutable {
                      self->request_.clear();
                      if (ec) {
                        return done(Error(fmt::format("proxy {}: send CONNECT: {}",
                                                      self->proxy_->Describe(), ec.message())));
                      }
                      self->readConnectAnswer(std::move(done));
                    });
}

void TcpStream::readConnectAnswer(OpenHandler done) {
  socket_.async_read_some(
      asio::buffer(answer_buffer_), [self = shared_from_this(), done = std::move(done)](
                                        const asio::error_code& ec, std::size_t n) mutable {
        const std::string proxy = "proxy " + self->proxy_->Describe();
        if (ec) {
          return done(
              Error(fmt::format("{}: read the answer to CONNECT: {}", proxy,
                                ec == asio::error::eof ? "closed by the proxy" : ec.message())));
        }
        auto complete = self->answer_.Feed(std::string_view(self->answer_buffer_.data(), n));
        if (!complete.ok()) {
          return done(Error::Wrap(proxy + ": the answer to CONNECT", complete.error()));
        }
        if (!*complete) return self->readConnectAnswer(std::move(done));
        const ResponseHead& head = self->answer_.Head();
        if (head.status < 200 || head.status > 299) {
          return done(Error(proxy + ": " + ConnectRefusal(*self->proxy_, self->peer_, head)));
        }
        // The broker speaks only after our first bytes (TLS client hello).
        if (!self->answer_.Rest().empty()) {
          return done(Error(proxy + ": data after the answer to CONNECT"));
        }
        done(Ok());
      });
}

void TcpStream::ReadSome(char* data, std::size_t size, ReadHandler done) {
  socket_.async_read_some(asio::buffer(data, size),
                          [self = shared_from_this(), done = std::move(done)](
                              const asio::error_code& ec, std::size_t n) {
                            if (ec) return done(ReadError(ec));
                            done(n);
                          });
}

void TcpStream::Write(const char* data, std::size_t size, WriteHandler done) {
  asio::async_write(
      socket_, asio::buffer(data, size),
      [self = shared_from_this(), done = std::move(done)](const asio::error_code& ec, std::size_t) {
        if (ec) return done(WriteError(ec));
        done(Ok());
      });
}

void TcpStream::ShutdownSend() {
  asio::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
}

void TcpStream::Close() {
  asio::error_code ignored;
  resolver_.cancel();
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

}  // namespace valdry::net::transport
