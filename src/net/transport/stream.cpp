// NewStream for every platform: a broker URL that lists several nodes is opened node by node.
#include <algorithm>

#include "common/text.h"
#include "net/transport/node_order.h"
#include "net/transport/stream.h"

namespace valdry::net::transport {
namespace {

std::string NodeKey(const BrokerNode& node) { return JoinHostPort(node.host, node.port); }

// The nodes of a cluster's URL, tried one after another within one Open; each is a stream of
// its own (its own TLS name, proxy and WebSocket Host), and the first that opens carries the
// connection.
class ClusterStream final : public Stream, public std::enable_shared_from_this<ClusterStream> {
 public:
  ClusterStream(asio::io_context& io, StreamOptions options)
      : io_(io), options_(std::move(options)) {
    for (const BrokerNode& node : options_.broker.Nodes()) {  // a node listed twice, once
      if (std::find(nodes_.begin(), nodes_.end(), node) == nodes_.end()) nodes_.push_back(node);
    }
    nodes_ = NodeOrder::Process().Order(std::move(nodes_), NodeKey);
  }

  void Open(OpenHandler done) override { openNode(0, std::move(done)); }

  void ReadSome(char* data, std::size_t size, ReadHandler done) override {
    current_->ReadSome(data, size, std::move(done));
  }
  void Write(const char* data, std::size_t size, WriteHandler done) override {
    current_->Write(data, size, std::move(done));
  }
  void ShutdownSend() override { current_->ShutdownSend(); }
  void Close() override {
    closed_ = true;
    if (current_) current_->Close();
  }

 private:
  void openNode(std::size_t index, OpenHandler done) {
    if (closed_) return done(Error("connection closed"));
    StreamOptions options = options_;
    options.broker = options_.broker.AtNode(nodes_[index]);
    reached_.clear();
    // Weak: the node's stream holds these events, and this stream holds it.
    options.events.on_reached = [weak = weak_from_this()](const std::string& node) {
      const auto self = weak.lock();
      if (!self) return;
      self->reached_ = node;
      if (self->options_.events.on_reached) self->options_.events.on_reached(node);
    };
    current_ = NewNodeStream(io_, std::move(options));
    current_->Open(
        [self = shared_from_this(), index, done = std::move(done)](Result<void> opened) mutable {
          if (opened.ok() || self->closed_) return done(std::move(opened));
          const std::string key = NodeKey(self->nodes_[index]);
          NodeOrder::Process().Failed(key);
          if (!self->reached_.empty()) NodeOrder::Process().Failed(self->reached_);
          if (index + 1 == self->nodes_.size()) return done(std::move(opened));
          // Passed over for the next node (the last one's error is the stream's).
          if (self->options_.events.on_failed) {
            self->options_.events.on_failed(self->reached_.empty() ? key : self->reached_,
                                            opened.error());
          }
          self->current_->Close();
          self->openNode(index + 1, std::move(done));
        });
  }

  asio::io_context& io_;
  const StreamOptions options_;
  std::vector<BrokerNode> nodes_;  // in the order they are tried
  std::shared_ptr<Stream> current_;
  std::string reached_;  // the node the current stream's TCP connection reached
  bool closed_ = false;
};

}  // namespace

std::shared_ptr<Stream> NewStream(asio::io_context& io, StreamOptions options) {
  if (options.broker.other_nodes.empty()) return NewNodeStream(io, std::move(options));
  return std::make_shared<ClusterStream>(io, std::move(options));
}

}  // namespace valdry::net::transport
