// The TCP connection under every stream: to the broker, or to an HTTP proxy that then opens
// a CONNECT tunnel to the broker. TLS and WebSocket layers sit on its socket. A name that
// resolves to several addresses (a cluster's nodes behind one name, IPv4 and IPv6) is tried
// address by address, each within the connect limit, those that failed before last
// (options.node_order, which is only read here: the stream above records the failures).
// Threads: the io_context's thread (see stream.h).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio.hpp>

#include "net/transport/http_head.h"
#include "net/transport/stream.h"

namespace valdry::net::transport {

class TcpStream final : public Stream, public std::enable_shared_from_this<TcpStream> {
 public:
  // Connects to options.broker's first node, through `proxy` when given.
  TcpStream(asio::io_context& io, const StreamOptions& options, std::optional<ProxyServer> proxy);

  void Open(OpenHandler done) override;
  void ReadSome(char* data, std::size_t size, ReadHandler done) override;
  void Write(const char* data, std::size_t size, WriteHandler done) override;
  void ShutdownSend() override;
  void Close() override;

  asio::ip::tcp::socket& Socket() { return socket_; }
  // "host:port" of the broker, for errors.
  const std::string& Peer() const { return peer_; }

 private:
  void resolved(std::vector<asio::ip::tcp::endpoint> addresses, OpenHandler done);
  void tryAddress(std::size_t index, OpenHandler done);
  void connected(OpenHandler done);
  void readConnectAnswer(OpenHandler done);
  void reached(const std::string& node, OpenHandler done);
  std::string dialled() const;

  asio::ip::tcp::resolver resolver_;
  asio::ip::tcp::socket socket_;
  asio::steady_timer limit_timer_;
  std::string host_;
  std::uint16_t port_;
  std::optional<ProxyServer> proxy_;
  std::chrono::milliseconds connect_limit_;
  NodeEvents events_;
  std::shared_ptr<const NodeOrder> node_order_;  // may be null: the addresses as resolved
  std::string peer_;
  std::vector<asio::ip::tcp::endpoint> addresses_;  // in the order they are tried
  std::uint64_t step_ = 0;                          // numbers the addresses' limits
  bool timed_out_ = false;                          // the limit ended the current address
  bool closed_ = false;
  std::string request_;  // the CONNECT request while it is written
  std::array<char, 1024> answer_buffer_{};
  ResponseHeadReader answer_;
};

// A stream whose Open fails with `error` (a proxy setting that cannot be read, say).
std::shared_ptr<Stream> NewFailedStream(Error error);

// Maps an Asio error of an established stream to the stream's error texts.
Error ReadError(const asio::error_code& ec);
Error WriteError(const asio::error_code& ec);

}  // namespace valdry::net::transport
