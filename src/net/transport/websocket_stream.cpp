/*
 * Carries a byte stream inside WebSocket frames over another stream. Open opens the inner stream,
 * sends the upgrade request and reads until the answer's head is complete; reads and writes belong
 * after its handler reports success. Incoming bytes go from chunk_ through decoder_ to received_,
 * from which ReadSome serves its callers, while data, pongs and the close frame leave through
 * writes_. The pending handlers hold a shared pointer to the stream, which keeps its buffers alive
 * until they have run.
 */
#include "net/transport/websocket_stream.h"

#include <array>

#include <fmt/format.h>

#include "net/transport/tcp_stream.h"
#include "net/transport/websocket.h"
#include "net/transport/write_queue.h"

namespace valdry::net::transport {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

class WebSocketStream final : public Stream, public std::enable_shared_from_this<WebSocketStream> {
 public:
  WebSocketStream(std::shared_ptr<Stream> inner, const StreamOptions& options)
      : inner_(std::move(inner)),
        host_(options.broker.host),
        port_(options.broker.port),
        path_(options.broker.path.empty() ? "/" : options.broker.path),
        decoder_(options.max_frame_size) {}

  void Open(OpenHandler done) override {
    inner_->Open([self = shared_from_this(), done = std::move(done)](Result<void> opened) mutable {
      if (!opened.ok()) return done(opened.error());
      // Kept in the object because the answer is checked against it in a later handler.
      self->key_ = websocket::NewKey();
      self->send(websocket::UpgradeRequest(self->host_, self->port_, self->path_, self->key_),
                 [self, done = std::move(done)](Result<void> sent) mutable {
                   if (!sent.ok()) return done(Error::Wrap("websocket upgrade", sent.error()));
                   self->readUpgradeAnswer(std::move(done));
                 });
    });
  }

  // Serves bytes already decoded, at once and possibly fewer than asked for; otherwise reads from
  // the inner stream and starts over. `data` must stay valid until `done` runs. Only one read may
  // be pending, as they share chunk_.
  void ReadSome(char* data, std::size_t size, ReadHandler done) override {
    if (!received_.empty()) {
      const std::size_t n = std::min(size, received_.size());
      std::copy_n(received_.data(), n, data);
      received_.erase(0, n);
      return done(n);
    }
    // Tested after received_, so payload that came ahead of the close frame is still delivered
    // before the end of the stream.
    if (closed_) return done(ReadError(asio::error::eof));
    inner_->ReadSome(chunk_.data(), chunk_.size(),
                     [self = shared_from_this(), data, size,
                      done = std::move(done)](Result<std::size_t> got) mutable {
                       if (!got.ok()) return done(got.error());
                       self->decoder_.Feed(std::string_view(self->chunk_.data(), *got));
                       if (auto taken = self->takeFrames(); !taken.ok()) {
                         return done(taken.error());
                       }
                       // The chunk may have held only a ping or part of a header. Then received_
                       // is still empty and this call reads again, so `done` does not see an empty
                       // result for it.
                       self->ReadSome(data, size, std::move(done));
                     });
  }

  void Write(const char* data, std::size_t size, WriteHandler done) override {
    // The payload is copied into the frame here, so `data` need not outlive this call.
    send(websocket::EncodeFrame(websocket::Opcode::kBinary, std::string_view(data, size),
                                websocket::NewMask()),
         std::move(done));
  }

  void ShutdownSend() override {
    if (close_sent_) return;
    close_sent_ = true;
    // Status 1000, "normal closure"; the broker answers with its close and ends the stream.
    send(websocket::EncodeFrame(websocket::Opcode::kClose, std::string("\x03\xe8", 2),
                                websocket::NewMask()),
         [](Result<void>) {});
  }

  void Close() override { inner_->Close(); }

 private:
  // Frames go out one at a time and in order: ours, pongs and the close share the stream.
  void send(std::string bytes, WriteHandler done) {
    writes_.Send(std::move(bytes), std::move(done), shared_from_this());
  }

  // Calls itself until answer_ has the whole head, which may arrive over several reads.
  void readUpgradeAnswer(OpenHandler done) {
    inner_->ReadSome(
        chunk_.data(), chunk_.size(),
        [self = shared_from_this(), done = std::move(done)](Result<std::size_t> got) mutable {
          if (!got.ok()) return done(Error::Wrap("websocket upgrade", got.error()));
          auto complete = self->answer_.Feed(std::string_view(self->chunk_.data(), *got));
          if (!complete.ok()) return done(Error::Wrap("websocket upgrade", complete.error()));
          if (!*complete) return self->readUpgradeAnswer(std::move(done));
          if (auto accepted = websocket::CheckUpgrade(self->answer_.Head(), self->key_);
              !accepted.ok()) {
            return done(Error::Wrap("websocket upgrade", accepted.error()));
          }
          // The broker may send frames right behind its answer, in the same chunk. Without this
          // they would be lost and the decoder would start in the middle of the stream.
          self->decoder_.Feed(self->answer_.Rest());
          if (auto taken = self->takeFrames(); !taken.ok()) return done(taken.error());
          done(Ok());
        });
  }

  // Moves the payload of every complete data frame to received_ and answers control frames.
  Result<void> takeFrames() {
    // Runs until the decoder lacks bytes, so no complete frame waits for the next read to be
    // noticed.
    while (true) {
      auto next = decoder_.Next();
      if (!next.ok()) return Error::Wrap("read", next.error());
      if (!*next) return Ok();
      websocket::Frame& frame = **next;
      switch (frame.opcode) {
        case websocket::Opcode::kBinary:
        case websocket::Opcode::kContinuation:
          // Pieces are joined without regard to fin: the reader sees one byte stream, and the
          // borders of frames and messages are dropped.
          received_.append(frame.payload);
          break;
        case websocket::Opcode::kText:
          return Error("read: the broker sent a text frame (MQTT needs binary ones)");
        case websocket::Opcode::kPing:
          // The pong returns the ping's payload. Its outcome is ignored here, as no caller waits
          // for it.
          send(
              websocket::EncodeFrame(websocket::Opcode::kPong, frame.payload, websocket::NewMask()),
              [](Result<void>) {});
          break;
        case websocket::Opcode::kPong:
          break;
        case websocket::Opcode::kClose:
          // Decoding stops here; ReadSome reports the end once received_ is empty.
          closed_ = true;
          return Ok();
      }
    }
  }

  std::shared_ptr<Stream> inner_;
  // Initialised from inner_, so it must stay declared after it.
  WriteQueue writes_{inner_};
  std::string host_;
  std::uint16_t port_;
  std::string path_;
  std::string key_;
  ResponseHeadReader answer_;
  websocket::FrameDecoder decoder_;
  std::array<char, kReadChunk> chunk_{};
  // ReadSome fetches more only when this is empty, so one fetch adds at most kReadChunk bytes.
  std::string received_;  // data frames' payload not yet read
  bool closed_ = false;   // the broker's close frame arrived
  bool close_sent_ = false;
};

}  // namespace

std::shared_ptr<Stream> NewWebSocketStream(std::shared_ptr<Stream> inner,
                                           const StreamOptions& options) {
  // The object must be owned by a shared_ptr, because its methods call shared_from_this.
  return std::make_shared<WebSocketStream>(std::move(inner), options);
}

}  // namespace valdry::net::transport
