// TLS through Schannel on the TCP connection (or the proxy's tunnel through it): the
// handshake and the records are SchannelSession's, the bytes travel through TcpStream's
// ReadSome and Write. The server's certificate is checked (VerifyServer: the system roots
// plus the CA file's anchors, the broker's name) before any byte of ours is encrypted.
#include <winsock2.h>
// winsock2.h before windows.h, which the headers below include.
#include "net/transport/tls_stream.h"

#include <array>

#include <fmt/format.h>

#include "common/win_text_windows.h"
#include "net/transport/cert_check_windows.h"
#include "net/transport/schannel_windows.h"
#include "net/transport/write_queue.h"

namespace valdry::net::transport {
namespace {

class SchannelStream final : public Stream, public std::enable_shared_from_this<SchannelStream> {
 public:
  SchannelStream(std::shared_ptr<TcpStream> tcp, std::string host, std::string ca_file)
      : tcp_(std::move(tcp)), host_(host), ca_file_(std::move(ca_file)), session_(host) {}

  void Open(OpenHandler done) override {
    tcp_->Open([self = shared_from_this(), done = std::move(done)](Result<void> opened) mutable {
      if (!opened.ok()) return done(opened.error());
      if (!self->ca_file_.empty()) {
        auto anchors = LoadAnchors(self->ca_file_);
        if (!anchors.ok()) return done(anchors.error());
        self->anchors_ = std::move(*anchors);
      }
      auto hello = self->session_.Start();
      if (!hello.ok()) return done(self->handshakeError(hello.error().Text()));
      self->sendHandshake(std::move(*hello), std::move(done));
    });
  }

  void ReadSome(char* data, std::size_t size, ReadHandler done) override {
    if (!plain_.empty()) {
      const std::size_t n = std::min(size, plain_.size());
      std::copy_n(plain_.data(), n, data);
      plain_.erase(0, n);
      return done(n);
    }
    if (closed_) return done(ReadError(asio::error::eof));
    // Never more than one record is held: the read asks only for what completes it.
    const std::size_t room = kMaxTlsRecord - std::min(kMaxTlsRecord, records_.size());
    if (room == 0) return done(Error("read: a TLS record is too large"));
    tcp_->ReadSome(chunk_.data(), std::min(room, chunk_.size()),
                   [self = shared_from_this(), data, size,
                    done = std::move(done)](Result<std::size_t> got) mutable {
                     if (!got.ok()) return done(got.error());
                     self->records_.append(self->chunk_.data(), *got);
                     if (auto taken = self->takeRecords(); !taken.ok()) return done(taken.error());
                     self->ReadSome(data, size, std::move(done));
                   });
  }

  void Write(const char* data, std::size_t size, WriteHandler done) override {
    auto records = session_.Encrypt(std::string_view(data, size));
    if (!records.ok()) return done(Error::Wrap("write", records.error()));
    send(std::move(*records), std::move(done));
  }

  // The end of the TCP stream ends ours; MQTT's DISCONNECT has said all that is needed.
  void ShutdownSend() override { tcp_->ShutdownSend(); }
  void Close() override { tcp_->Close(); }

 private:
  // Decrypts the complete records received into plain_, and sends what Schannel answers.
  Result<void> takeRecords() {
    auto decrypted = session_.Decrypt(records_);
    if (!decrypted.ok()) return Error::Wrap("read", decrypted.error());
    plain_ += decrypted->plain;
    closed_ = closed_ || decrypted->closed;
    if (!decrypted->send.empty()) send(std::move(decrypted->send), {});
    return Ok();
  }

  Error handshakeError(std::string_view reason) const {
    return Error(fmt::format("tls handshake with {}: {}", tcp_->Peer(), reason));
  }

  void sendHandshake(std::string bytes, OpenHandler done) {
    if (bytes.empty()) return receiveHandshake(std::move(done));
    send(std::move(bytes), [self = shared_from_this(), done](Result<void> sent) mutable {
      if (!sent.ok()) return done(self->handshakeError(sent.error().Text()));
      self->receiveHandshake(std::move(done));
    });
  }

  // Takes what the server sent so far; reads more when Schannel needs it.
  void receiveHandshake(OpenHandler done) {
    if (!records_.empty()) {
      auto step = session_.Continue(records_);
      if (!step.ok()) return done(handshakeError(step.error().Text()));
      if (step->done) return finishHandshake(std::move(step->send), std::move(done));
      if (!step->send.empty()) return sendHandshake(std::move(step->send), std::move(done));
      // What is left after a message taken may already be the next one.
      if (step->consumed && !records_.empty()) return receiveHandshake(std::move(done));
    }
    tcp_->ReadSome(
        chunk_.data(), chunk_.size(),
        [self = shared_from_this(), done = std::move(done)](Result<std::size_t> got) mutable {
          if (!got.ok()) {
            const bool closed = got.error().Kind() == kErrClosedByPeer;
            return done(self->handshakeError(closed ? "the broker closed the connection"
                                                    : got.error().Text()));
          }
          self->records_.append(self->chunk_.data(), *got);
          self->receiveHandshake(std::move(done));
        });
  }

  void finishHandshake(std::string last, OpenHandler done) {
    auto cert = session_.ServerCertificate();
    if (!cert.ok()) return done(handshakeError(cert.error().Text()));
    if (auto verified = VerifyServer(anchors_.get(), cert->get(), win::Widen(host_));
        !verified.ok()) {
      return done(handshakeError(verified.error().Text()));
    }
    // Records that came with the end of the handshake (a TLS 1.3 session ticket, say).
    if (auto taken = takeRecords(); !taken.ok()) return done(handshakeError(taken.error().Text()));
    if (last.empty()) return done(Ok());
    send(std::move(last), [self = shared_from_this(), done](Result<void> sent) {
      if (!sent.ok()) return done(self->handshakeError(sent.error().Text()));
      done(Ok());
    });
  }

  // Records go out one write at a time and in order: the session's data and what Schannel
  // answers on its own share the stream.
  void send(std::string bytes, WriteHandler done) {
    writes_.Send(std::move(bytes), std::move(done), shared_from_this());
  }

  std::shared_ptr<TcpStream> tcp_;
  WriteQueue writes_{tcp_};
  std::string host_;
  std::string ca_file_;
  CertStore anchors_;
  SchannelSession session_;
  std::array<char, 16 * 1024> chunk_{};
  std::string records_;  // the server's bytes not yet taken by Schannel
  std::string plain_;    // decrypted and not yet read
  bool closed_ = false;  // the server's close_notify arrived
};

}  // namespace

std::shared_ptr<Stream> NewTlsStream(asio::io_context& io, const StreamOptions& options,
                                     std::optional<ProxyServer> proxy) {
  auto tcp = std::make_shared<TcpStream>(io, options, std::move(proxy));
  return std::make_shared<SchannelStream>(std::move(tcp), options.broker.host, options.ca_file);
}

}  // namespace valdry::net::transport
