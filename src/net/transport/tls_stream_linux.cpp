// TLS through OpenSSL (Asio's SSL stream) on the TCP connection: the system's trust anchors
// plus those of the CA file, the host name checked and sent (SNI), TLS 1.2 or newer.
#include "net/transport/tls_stream.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <asio/ssl.hpp>

#include "common/text.h"

namespace valdry::net::transport {
namespace {

// Decides how prepare checks the host: an IP address is matched against other certificate entries
// than a name, and is not sent as SNI.
bool IsAddress(const std::string& host) {
  asio::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// Runs OpenSSL directly on the TcpStream's socket: tcp_ makes the connection, including a proxy's
// tunnel, and ssl_ then does the handshake and carries the data. After Open, reads and writes go
// through ssl_, not through tcp_'s ReadSome and Write; only shutting down and closing are still
// left to tcp_.
class OpenSslStream final : public Stream, public std::enable_shared_from_this<OpenSslStream> {
 public:
  OpenSslStream(std::shared_ptr<TcpStream> tcp, std::string host, std::string ca_file)
      : tcp_(std::move(tcp)),
        host_(std::move(host)),
        ca_file_(std::move(ca_file)),
        context_(asio::ssl::context::tls_client),
        ssl_(tcp_->Socket(), context_) {}

  void Open(OpenHandler done) override {
    tcp_->Open([self = shared_from_this(), done = std::move(done)](Result<void> opened) mutable {
      if (!opened.ok()) return done(opened.error());
      // Must come before the handshake, which uses the trust anchors and the expected name set
      // there.
      if (auto prepared = self->prepare(); !prepared.ok()) return done(prepared.error());
      self->ssl_.async_handshake(asio::ssl::stream_base::client,
                                 [self, done = std::move(done)](const asio::error_code& ec) {
                                   if (ec) return done(self->handshakeError(ec));
                                   done(Ok());
                                 });
    });
  }

  void ReadSome(char* data, std::size_t size, ReadHandler done) override {
    ssl_.async_read_some(asio::buffer(data, size),
                         [self = shared_from_this(), done = std::move(done)](
                             const asio::error_code& ec, std::size_t n) {
                           // A broker that closes without TLS's close_notify has still closed.
                           if (ec == asio::ssl::error::stream_truncated) {
                             // Gives the caller the same kErrClosedByPeer as an orderly end.
                             return done(ReadError(asio::error::eof));
                           }
                           if (ec) return done(ReadError(ec));
                           done(n);
                         });
  }

  // One write at a time, as in TcpStream: async_write may need several steps on ssl_ before `done`
  // is called.
  void Write(const char* data, std::size_t size, WriteHandler done) override {
    asio::async_write(ssl_, asio::buffer(data, size),
                      [self = shared_from_this(), done = std::move(done)](
                          const asio::error_code& ec, std::size_t) {
                        if (ec) return done(WriteError(ec));
                        done(Ok());
                      });
  }

  // The end of the TCP stream ends ours; MQTT's DISCONNECT has said all that is needed.
  void ShutdownSend() override { tcp_->ShutdownSend(); }
  void Close() override { tcp_->Close(); }

 private:
  Result<void> prepare() {
    SSL_CTX* ctx = context_.native_handle();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    asio::error_code ec;
    context_.set_default_verify_paths(ec);
    if (!ca_file_.empty()) {
      // Adds to the system's anchors and does not replace them. A file that cannot be loaded fails
      // Open, instead of surfacing later as an unexplained verification error.
      context_.load_verify_file(ca_file_, ec);
      if (ec) return Error(fmt::format("read CA file {}: {}", Quote(ca_file_), ec.message()));
    }
    ssl_.set_verify_mode(asio::ssl::verify_peer);
    SSL* ssl = ssl_.native_handle();
    // The name (or address) in the certificate must be the broker's.
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    // A wildcard must be the whole first label: "*.example.com" still matches, "node*.example.com"
    // does not.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    const bool address = IsAddress(host_);
    if (address ? X509_VERIFY_PARAM_set1_ip_asc(param, host_.c_str()) != 1
                : X509_VERIFY_PARAM_set1_host(param, host_.c_str(), host_.size()) != 1) {
      // OpenSSL keeps errors in a queue per thread. One left behind could be taken for the cause
      // of a later, unrelated failure on the same thread.
      ERR_clear_error();
      return Error(fmt::format("tls: cannot check the name {}", host_));
    }
    // SNI carries host names only, so for a broker given as an IP address nothing is sent.
    if (!address && SSL_set_tlsext_host_name(ssl, host_.c_str()) != 1) {
      ERR_clear_error();
      return Error(fmt::format("tls: cannot send the name {}", host_));
    }
    return Ok();
  }

  // Picks the most telling reason: a failed certificate check first, since `ec` only says that
  // verification failed, not why (an expired certificate, say). Then comes a connection that ended
  // midway, and otherwise the text of `ec`.
  Error handshakeError(const asio::error_code& ec) {
    std::string reason = ec.message();
    const long verify = SSL_get_verify_result(ssl_.native_handle());
    if (verify != X509_V_OK) {
      reason = fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(verify));
    } else if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
      reason = "the broker closed the connection";
    }
    ERR_clear_error();
    return Error(fmt::format("tls handshake with {}: {}", tcp_->Peer(), reason));
  }

  std::shared_ptr<TcpStream> tcp_;
  std::string host_;
  std::string ca_file_;
  asio::ssl::context context_;
  // Refers to tcp_'s socket and is made from context_, so it is declared after both: it is built
  // last and destroyed first. TcpStream closes and reopens the same socket object between
  // addresses, so the reference stays good.
  asio::ssl::stream<asio::ip::tcp::socket&> ssl_;
};

}  // namespace

std::shared_ptr<Stream> NewTlsStream(asio::io_context& io, const StreamOptions& options,
                                     std::optional<ProxyServer> proxy) {
  auto tcp = std::make_shared<TcpStream>(io, options, std::move(proxy));
  // The host is the broker's even with a proxy: TLS runs inside the tunnel, and the certificate
  // seen there is the broker's.
  return std::make_shared<OpenSslStream>(std::move(tcp), options.broker.host, options.ca_file);
}

}  // namespace valdry::net::transport
