// NewStream for every platform: the nodes of a broker URL are opened one after another, in the
// order this stream keeps (node_order.h).
#include <algorithm>
#include <cstdint>
#include <random>

#include "common/text.h"
#include "net/transport/node_order.h"
#include "net/transport/stream.h"

namespace valdry::net::transport {
namespace {

std::string NodeKey(const BrokerNode& node) { return JoinHostPort(node.host, node.port); }

// The order of this process, seeded at random once: every stream that is given no order of its
// own keeps this one.
std::shared_ptr<NodeOrder> ProcessNodeOrder() {
  static const auto order = std::make_shared<NodeOrder>(
      (std::uint64_t{std::random_device{}()} << 32) ^ std::random_device{}());
  return order;
}

// The nodes of a broker's URL (a cluster's list, or its one node), tried one after another
// within one Open; each is a stream of its own (its own TLS name, proxy and WebSocket Host),
// and the first that opens carries the connection.
//
// The one writer of the node order: it orders the nodes before the first is dialled, records
// each node and address that fails to open (the node streams report them through their
// events), and records what the session says of the node reached (NodeAccepted, NodeDropped).
class ClusterStream final : public Stream, public std::enable_shared_from_this<ClusterStream> {
 public:
  ClusterStream(asio::io_context& io, StreamOptions options)
      : io_(io), options_(std::move(options)), order_(options_.node_order) {
    for (const BrokerNode& node : options_.broker.Nodes()) {  // a node listed twice, once
      if (std::find(nodes_.begin(), nodes_.end(), node) == nodes_.end()) nodes_.push_back(node);
    }
    nodes_ = order_->Order(std::move(nodes_), NodeKey);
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

  void NodeAccepted() override { order_->Reached(reachedNode()); }
  void NodeDropped() override { order_->Failed(reachedNode()); }

 private:
  void openNode(std::size_t index, OpenHandler done) {
    if (closed_) return done(Error("connection closed"));
    index_ = index;
    dialled_.clear();
    reached_.clear();
    current_ = NewNodeStream(io_, nodeOptions(index));
    current_->Open([self = shared_from_this(), index,
                    done = std::move(done)](Result<void> opened) mutable {
      if (opened.ok() || self->closed_) return done(std::move(opened));
      self->nodeFailed(index);
      if (index + 1 == self->nodes_.size()) return done(std::move(opened));
      // Passed over for the next node (the last one's error is the stream's).
      if (self->options_.events.on_failed) {
        self->options_.events.on_failed(
            self->reached_.empty() ? NodeKey(self->nodes_[index]) : self->reached_, opened.error());
      }
      self->current_->Close();
      self->openNode(index + 1, std::move(done));
    });
  }

  // The options of the stream to nodes_[index]: its events pass through this stream, which
  // notes the address dialled and reached, and records the addresses of a name passed over.
  // Weak: the node's stream holds these events, and this stream holds it.
  StreamOptions nodeOptions(std::size_t index) {
    StreamOptions options = options_;
    options.broker = options_.broker.AtNode(nodes_[index]);
    const std::weak_ptr<ClusterStream> weak = weak_from_this();
    options.events.on_dialling = [weak](const std::string& node) {
      const auto self = weak.lock();
      if (!self) return;
      self->dialled_ = node;
      if (self->options_.events.on_dialling) self->options_.events.on_dialling(node);
    };
    options.events.on_reached = [weak](const std::string& node) {
      const auto self = weak.lock();
      if (!self) return;
      self->reached_ = node;
      if (self->options_.events.on_reached) self->options_.events.on_reached(node);
    };
    options.events.on_failed = [weak](const std::string& node, const Error& error) {
      const auto self = weak.lock();
      if (!self) return;
      self->order_->Failed(node);
      if (self->options_.events.on_failed) self->options_.events.on_failed(node, error);
    };
    return options;
  }

  // nodes_[index] did not open: it goes after the others, and so does the address it failed
  // at. An address whose connect failed is the one dialled last; one that was reached failed a
  // handshake. (Through a proxy, the address dialled is the node's own "host:port".)
  void nodeFailed(std::size_t index) {
    if (reached_.empty() && !dialled_.empty()) order_->Failed(dialled_);
    if (nodes_.size() > 1) order_->Failed(NodeKey(nodes_[index]));  // a list's entry
    if (!reached_.empty()) order_->Failed(reached_);
  }

  // The node the current stream reached; every node stream names it before it opens.
  std::string reachedNode() const { return reached_.empty() ? NodeKey(nodes_[index_]) : reached_; }

  asio::io_context& io_;
  const StreamOptions options_;
  const std::shared_ptr<NodeOrder> order_;
  std::vector<BrokerNode> nodes_;  // in the order they are tried
  std::size_t index_ = 0;          // of the node being opened, or open
  std::shared_ptr<Stream> current_;
  std::string dialled_;  // the address the current stream dialled last
  std::string reached_;  // the address the current stream's TCP connection reached
  bool closed_ = false;
};

}  // namespace

std::shared_ptr<Stream> NewStream(asio::io_context& io, StreamOptions options) {
  if (!options.node_order) options.node_order = ProcessNodeOrder();
  return std::make_shared<ClusterStream>(io, std::move(options));
}

}  // namespace valdry::net::transport
