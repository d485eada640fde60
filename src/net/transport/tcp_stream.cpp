/*
 * Opens a connection by a chain of steps, each started by the handler of the one before: Open
 * finds the addresses, resolved orders them, tryAddress dials them in turn, and reached reports
 * success. Through a proxy, connected and readConnectAnswer come in between and ask for the
 * tunnel. The chain passes the caller's `done` along, and its handlers hold a shared_ptr to the
 * stream, so the object must be owned by one before Open is called. closed_, step_ and timed_out_
 * tell a late handler whether its result still counts.
 */
#include "net/transport/tcp_stream.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "common/text.h"
#include "net/transport/node_order.h"

namespace valdry::net::transport {

using asio::ip::tcp;

namespace {

// Stands in for a stream that could not be set up, so the caller learns the reason through the
// same handlers as any other failure.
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

// The one spelling of a node: the node order looks addresses up by it, and the dialling, failed
// and reached events carry it, so a recorded failure finds its address again.
std::string AddressKey(const tcp::endpoint& address) {
  return JoinHostPort(address.address().to_string(), address.port());
}

// Test builds: VALDRY_TEST_HOSTS="name=address,address;name2=address" gives names the listed
// addresses, in that order, as a hosts file would (this machine's own names have one address
// each, and tests need a name with several).
std::optional<std::vector<tcp::endpoint>> TestHostAddresses(const std::string& name,
                                                            std::uint16_t port) {
#ifdef VALDRY_TEST_HOOKS
  const char* hosts = std::getenv("VALDRY_TEST_HOSTS");
  if (hosts == nullptr) return std::nullopt;
  std::string_view rest(hosts);
  // With "a=x;b=y" the first entry is "a=x" and 4 characters go, the semicolon included. The last
  // entry has no separator after it, so std::min removes 3, not 4, and the loop ends.
  while (!rest.empty()) {
    const std::string_view entry = rest.substr(0, rest.find(';'));
    rest.remove_prefix(std::min(rest.size(), entry.size() + 1));
    const auto equals = entry.find('=');
    if (equals == std::string_view::npos || entry.substr(0, equals) != name) continue;
    std::vector<tcp::endpoint> addresses;
    std::string_view list = entry.substr(equals + 1);
    while (!list.empty()) {
      const std::string_view one = list.substr(0, list.find(','));
      list.remove_prefix(std::min(list.size(), one.size() + 1));
      asio::error_code ec;
      const auto address = asio::ip::make_address(std::string(one), ec);
      if (!ec) addresses.emplace_back(address, port);
    }
    // The first entry with this name decides. When none of its addresses parse, the list is empty
    // rather than nullopt, so Open does not fall back to a real lookup and resolved reports "no
    // address".
    return addresses;
  }
#else
  (void)name;
  (void)port;
#endif
  return std::nullopt;
}

}  // namespace

std::shared_ptr<Stream> NewFailedStream(Error error) {
  return std::make_shared<FailedStream>(std::move(error));
}

// Only the end of the stream gets the kind kErrClosedByPeer, by which callers tell a closed
// connection from a failed one without comparing texts.
Error ReadError(const asio::error_code& ec) {
  if (ec == asio::error::eof) {
    return Error("connection closed by broker", std::string(kErrClosedByPeer));
  }
  return Error("read: " + ec.message());
}

Error WriteError(const asio::error_code& ec) { return Error("write: " + ec.message()); }

// peer_ is built from the members host_ and port_, which works because the header declares them
// before it; members are initialised in the order of declaration.
TcpStream::TcpStream(asio::io_context& io, const StreamOptions& options,
                     std::optional<ProxyServer> proxy)
    : resolver_(io),
      socket_(io),
      limit_timer_(io),
      host_(options.broker.host),
      port_(options.broker.port),
      proxy_(std::move(proxy)),
      connect_limit_(options.connect_limit),
      events_(options.events),
      node_order_(options.node_order),
      peer_(JoinHostPort(host_, port_)) {}

void TcpStream::Open(OpenHandler done) {
  // Through a proxy, the proxy's name is resolved and dialled; the broker's is its business.
  const std::string& host = proxy_ ? proxy_->host : host_;
  const std::uint16_t port = proxy_ ? proxy_->port : port_;
  if (auto listed = TestHostAddresses(host, port)) {
    // Later, as a lookup's answer comes: Open's caller expects no event before it returns.
    return asio::post(socket_.get_executor(), [self = shared_from_this(), listed = *listed,
                                               done = std::move(done)]() mutable {
      // Close cannot cancel a posted handler, so the flag has to stop it here.
      if (self->closed_) return done(Error("connection closed"));
      self->resolved(std::move(listed), std::move(done));
    });
  }
  resolver_.async_resolve(
      host, std::to_string(port),
      [self = shared_from_this(), done = std::move(done)](
          const asio::error_code& ec, const tcp::resolver::results_type& endpoints) mutable {
        // Checked before `ec`: Close cancels the lookup, but an answer that is already queued
        // still arrives without an error.
        if (self->closed_) return done(Error("connection closed"));
        if (ec) {
          const std::string& name = self->proxy_ ? self->proxy_->host : self->host_;
          return done(Error(
              fmt::format("resolve {}{}: {}", self->proxy_ ? "proxy " : "", name, ec.message())));
        }
        std::vector<tcp::endpoint> addresses;
        for (const auto& entry : endpoints) addresses.push_back(entry.endpoint());
        self->resolved(std::move(addresses), std::move(done));
      });
}

std::string TcpStream::dialled() const { return proxy_ ? "proxy " + proxy_->Describe() : peer_; }

void TcpStream::resolved(std::vector<tcp::endpoint> addresses, OpenHandler done) {
  // A broker's nodes behind one name: the node order's, failed nodes last.
  if (!proxy_ && node_order_) addresses = node_order_->Order(std::move(addresses), AddressKey);
  addresses_ = std::move(addresses);
  // tryAddress reads addresses_[0] without a check, so an empty list must end here.
  if (addresses_.empty()) return done(Error(fmt::format("resolve {}: no address", dialled())));
  tryAddress(0, std::move(done));
}

// Connects to addresses_[index], or to the next ones after it when it fails. The error of the
// last address is the stream's.
void TcpStream::tryAddress(std::size_t index, OpenHandler done) {
  if (closed_) return done(Error("connection closed"));
  const tcp::endpoint address = addresses_[index];
  asio::error_code ignored;
  // Drops the socket of the address that failed before. async_connect opens a closed socket with
  // the protocol of the new address, which lets an IPv6 address follow an IPv4 one.
  socket_.close(ignored);
  timed_out_ = false;
  // Behind a proxy the address dialled is the proxy's, so the event names the broker instead.
  if (events_.on_dialling) events_.on_dialling(proxy_ ? peer_ : AddressKey(address));
  // Cancelling the timer does not recall a handler that is already queued, and that one arrives
  // without an error. If address 0 got step 1 and address 1 is now being tried with step 2, the
  // late handler compares 1 with 2 and leaves the new attempt alone.
  const std::uint64_t step = ++step_;
  limit_timer_.expires_after(connect_limit_);
  limit_timer_.async_wait([self = shared_from_this(), step](const asio::error_code& ec) {
    if (ec || step != self->step_) return;  // cancelled, or an earlier address's limit
    // Closing the socket makes the pending operation fail with a mere "cancelled" error; this flag
    // lets its handler say "timed out" instead.
    self->timed_out_ = true;
    asio::error_code ignored_too;
    self->socket_.close(ignored_too);
  });
  socket_.async_connect(address, [self = shared_from_this(), index, address,
                                  done = std::move(done)](const asio::error_code& ec) mutable {
    if (self->closed_) return done(Error("connection closed"));
    if (ec) {
      self->limit_timer_.cancel();
      const std::string node = AddressKey(address);
      // With several addresses the text names the one that failed, otherwise what was asked for:
      // the broker's host and port, or the proxy.
      Error error(fmt::format("dial tcp {}: {}",
                              self->addresses_.size() > 1 ? node : self->dialled(),
                              self->timed_out_ ? "timed out" : ec.message()));
      if (index + 1 == self->addresses_.size()) return done(std::move(error));
      // Passed over for the next address of the name (the last one's error is the stream's);
      // the stream above records it in the node order.
      if (!self->proxy_ && self->events_.on_failed) self->events_.on_failed(node, error);
      return self->tryAddress(index + 1, std::move(done));
    }
    asio::error_code ignored_too;
    // Sends small packets at once instead of collecting them (Nagle's algorithm). The connection
    // works without it, so an error is ignored.
    self->socket_.set_option(tcp::no_delay(true), ignored_too);
    if (self->proxy_) return self->connected(std::move(done));  // the limit covers CONNECT too
    self->limit_timer_.cancel();
    self->reached(AddressKey(address), std::move(done));
  });
}

// `node` is the address connected to, or the broker's host and port behind a proxy. The event
// comes before `done`, so its receiver knows the node before the caller goes on.
void TcpStream::reached(const std::string& node, OpenHandler done) {
  if (events_.on_reached) events_.on_reached(node);
  done(Ok());
}

void TcpStream::connected(OpenHandler done) {
  // Kept in a member because async_write only refers to the bytes; they must outlive this call,
  // until the handler runs.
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

// Calls itself until answer_ has the whole head, which may arrive in pieces. The timer started in
// tryAddress is not restarted between reads, so a proxy that answers slowly cannot stretch the
// limit.
void TcpStream::readConnectAnswer(OpenHandler done) {
  socket_.async_read_some(
      asio::buffer(answer_buffer_), [self = shared_from_this(), done = std::move(done)](
                                        const asio::error_code& ec, std::size_t n) mutable {
        const std::string proxy = "proxy " + self->proxy_->Describe();
        if (ec) {
          self->limit_timer_.cancel();
          return done(Error(fmt::format("{}: read the answer to CONNECT: {}", proxy,
                                        self->timed_out_         ? "timed out"
                                        : ec == asio::error::eof ? "closed by the proxy"
                                                                 : ec.message())));
        }
        auto complete = self->answer_.Feed(std::string_view(self->answer_buffer_.data(), n));
        if (!complete.ok()) {
          return done(Error::Wrap(proxy + ": the answer to CONNECT", complete.error()));
        }
        if (!*complete) return self->readConnectAnswer(std::move(done));
        self->limit_timer_.cancel();
        const ResponseHead& head = self->answer_.Head();
        // Any 2xx status opens the tunnel; a 407, which asks for proxy credentials, ends up in
        // ConnectRefusal's text.
        if (head.status < 200 || head.status > 299) {
          return done(Error(proxy + ": " + ConnectRefusal(*self->proxy_, self->peer_, head)));
        }
        // The broker speaks only after our first bytes (TLS client hello).
        if (!self->answer_.Rest().empty()) {
          return done(Error(proxy + ": data after the answer to CONNECT"));
        }
        self->reached(self->peer_, std::move(done));
      });
}

// May deliver fewer than `size` bytes. `data` must stay valid until `done` is called.
void TcpStream::ReadSome(char* data, std::size_t size, ReadHandler done) {
  socket_.async_read_some(asio::buffer(data, size),
                          [self = shared_from_this(), done = std::move(done)](
                              const asio::error_code& ec, std::size_t n) {
                            if (ec) return done(ReadError(ec));
                            done(n);
                          });
}

// `done` comes once all bytes are written or an error occurs. async_write may take several partial
// writes for that, so the next Write must wait for `done`, or the bytes of the two could mix.
void TcpStream::Write(const char* data, std::size_t size, WriteHandler done) {
  asio::async_write(
      socket_, asio::buffer(data, size),
      [self = shared_from_this(), done = std::move(done)](const asio::error_code& ec, std::size_t) {
        if (ec) return done(WriteError(ec));
        done(Ok());
      });
}

// The peer sees the end of our data, while reading from it can go on.
void TcpStream::ShutdownSend() {
  asio::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
}

// Can be called at any stage and more than once: errors of a socket that is not open are ignored.
// Pending operations end with an error, and the handlers of the lookup and of the connect find
// closed_ set and go no further.
void TcpStream::Close() {
  asio::error_code ignored;
  closed_ = true;
  limit_timer_.cancel();
  resolver_.cancel();
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

}  // namespace valdry::net::transport
