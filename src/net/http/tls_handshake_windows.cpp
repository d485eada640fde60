/*
 * Carries a TLS handshake over a socket of its own far enough to obtain the server's certificate,
 * then closes the connection. ServerCertificate connects to the host, or to the proxy and through
 * a CONNECT tunnel, and then passes bytes between the socket and a SchannelSession until the
 * session is done. The sockets are non-blocking, and waits go through WaitReady, which also
 * watches the Context. limits.connect gives one deadline for connecting and the handshake loop,
 * while limits.stall bounds each single wait to send or receive. The certificate comes back
 * unverified.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
// winsock2.h before windows.h (which the header below includes); the security headers after.
#include "net/http/tls_handshake_windows.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "common/text.h"
#include "common/win_text_windows.h"
#include "net/transport/http_head.h"
#include "net/transport/proxy.h"
#include "net/transport/schannel_windows.h"

namespace valdry::net::http::tls {
namespace {

using Clock = std::chrono::steady_clock;

// How often a wait for the socket looks at the Context: select() cannot wait on it.
constexpr auto kContextPoll = std::chrono::milliseconds(100);

// Reads the thread's last Winsock error, so call it right after the call that failed, before
// another Winsock call can replace the code.
Error SocketError(std::string_view step) {
  return Error(fmt::format("tls handshake: {}: {}", step, win::ErrorText(WSAGetLastError())));
}

Result<void> StartWinsock() {
  // Runs once, even with several threads arriving together; the result is kept, so a failed start
  // is reported again to every later caller. WSAStartup returns its error code directly instead of
  // through WSAGetLastError.
  static const int started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (started != 0) return Error(fmt::format("tls handshake: winsock: error {}", started));
  return Ok();
}

// Owns one socket and closes it on every way out of a scope. release() leaves INVALID_SOCKET
// behind, so the destructor then closes nothing and the caller becomes the owner.
class Socket {
 public:
  explicit Socket(SOCKET s) : s_(s) {}
  ~Socket() {
    if (s_ != INVALID_SOCKET) closesocket(s_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  SOCKET get() const { return s_; }
  SOCKET release() { return std::exchange(s_, INVALID_SOCKET); }

 private:
  SOCKET s_;
};

// Waits until `s` can be read (or written) or `until` passes; false when the time ran out.
Result<bool> WaitReady(const Context& ctx, SOCKET s, bool for_write, Clock::time_point until) {
  for (;;) {
    // Looked at before the time left, so an ended Context is reported as such even when the
    // deadline has passed too.
    if (ctx.Done()) return ctx.Err();
    const auto left = until - Clock::now();
    if (left <= Clock::duration::zero()) return false;
    // With 250 ms left the waits are 100, 100 and 50 ms, unless the socket becomes ready sooner.
    const auto slice = std::min<Clock::duration>(left, kContextPoll);
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(slice).count();
    timeval timeout{static_cast<long>(micros / 1'000'000), static_cast<long>(micros % 1'000'000)};
    // select() overwrites the sets, so they are filled afresh in each round.
    fd_set ready;
    fd_set failed;
    FD_ZERO(&ready);
    FD_ZERO(&failed);
    FD_SET(s, &ready);
    // Winsock reports a failed non-blocking connect here and not as writable; without this set a
    // refused connection would look like a timeout. The result is true in that case as well, so
    // Connect has to ask for SO_ERROR.
    FD_SET(s, &failed);
    const int n =
        select(0, for_write ? nullptr : &ready, for_write ? &ready : nullptr, &failed, &timeout);
    if (n == SOCKET_ERROR) return SocketError("wait");
    if (n > 0) return true;
  }
}

// A connected non-blocking socket to the first address of `host` that answers.
Result<SOCKET> Connect(const Context& ctx, const std::string& host, std::uint16_t port,
                       Clock::time_point until) {
  // The address family stays 0 (AF_UNSPEC), so IPv4 and IPv6 addresses are both tried, in the
  // order getaddrinfo gives them.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) {
    return SocketError(fmt::format("resolve {}", host));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, &freeaddrinfo);
  // Holds the latest failure, which is what the caller sees when no address works.
  Error last = Error(fmt::format("tls handshake: connect {}: no address", host));
  for (const addrinfo* at = found; at != nullptr; at = at->ai_next) {
    Socket s(socket(at->ai_family, at->ai_socktype, at->ai_protocol));
    if (s.get() == INVALID_SOCKET) {
      last = SocketError("socket");
      continue;
    }
    u_long non_blocking = 1;
    ioctlsocket(s.get(), FIONBIO, &non_blocking);
    // WSAEWOULDBLOCK means the connection is under way; any other error moves on to the next
    // address.
    if (connect(s.get(), at->ai_addr, static_cast<int>(at->ai_addrlen)) == SOCKET_ERROR &&
        WSAGetLastError() != WSAEWOULDBLOCK) {
      last = SocketError(fmt::format("connect {}", host));
      continue;
    }
    auto ready = WaitReady(ctx, s.get(), /*for_write=*/true, until);
    if (!ready.ok()) return ready.error();
    // The deadline is shared by all addresses, so once it has passed there is no time left to try
    // another.
    if (!*ready) return Error(fmt::format("tls handshake: connect {}: timed out", host));
    int code = 0;
    int size = sizeof(code);
    getsockopt(s.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&code), &size);
    if (code != 0) {
      // SocketError takes its code from the thread's last error, so the socket's own error is put
      // there first.
      WSASetLastError(code);
      last = SocketError(fmt::format("connect {}", host));
      continue;
    }
    return s.release();
  }
  return last;
}

Result<void> SendAll(const Context& ctx, SOCKET s, const char* data, std::size_t size,
                     const TransferLimits& limits) {
  while (size > 0) {
    const int sent = send(s, data, static_cast<int>(std::min<std::size_t>(size, 1 << 20)), 0);
    if (sent == SOCKET_ERROR) {
      if (WSAGetLastError() != WSAEWOULDBLOCK) return SocketError("send");
      // The stall limit starts anew with each wait, so a slow but moving transfer goes on. Nothing
      // was taken by the failed send, and the same bytes are offered again.
      auto ready = WaitReady(ctx, s, /*for_write=*/true, Clock::now() + limits.stall);
      if (!ready.ok()) return ready.error();
      if (!*ready) return Error("tls handshake: send: no progress");
      continue;
    }
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return Ok();
}

// Appends what the server sent next to `buffer`.
Result<void> Receive(const Context& ctx, SOCKET s, std::string& buffer,
                     const TransferLimits& limits) {
  // Checked before reading, so the buffer can pass the limit by less than one chunk (16 KiB)
  // before the next call refuses.
  if (buffer.size() >= transport::kMaxTlsHandshake) return Error("tls handshake: too large");
  auto ready = WaitReady(ctx, s, /*for_write=*/false, Clock::now() + limits.stall);
  if (!ready.ok()) return ready.error();
  if (!*ready) return Error("tls handshake: the server sent nothing");
  char chunk[16 * 1024];
  const int got = recv(s, chunk, sizeof(chunk), 0);
  if (got == SOCKET_ERROR) {
    // Success with nothing appended: callers must loop and not take Ok as a sign of new data.
    if (WSAGetLastError() == WSAEWOULDBLOCK) return Ok();
    return SocketError("receive");
  }
  if (got == 0) return Error("tls handshake: the server closed the connection");
  buffer.append(chunk, static_cast<std::size_t>(got));
  return Ok();
}

// Asks `proxy` (connected on `s`) for a tunnel to host:port, as WinHTTP will for the request.
Result<void> OpenTunnel(const Context& ctx, SOCKET s, const transport::ProxyServer& proxy,
                        const std::string& host, std::uint16_t port, const TransferLimits& limits) {
  const std::string request = transport::ConnectRequest(proxy, host, port);
  const std::string where = "tls handshake: proxy " + proxy.Describe();
  if (auto sent = SendAll(ctx, s, request.data(), request.size(), limits); !sent.ok()) {
    return Error::Wrap(where, sent.error());
  }
  transport::ResponseHeadReader answer;
  for (;;) {
    // A new string each round, because the reader keeps what it was fed before and must not see
    // the same bytes twice.
    std::string got;
    if (auto more = Receive(ctx, s, got, limits); !more.ok())
      return Error::Wrap(where, more.error());
    auto complete = answer.Feed(got);
    if (!complete.ok()) return Error::Wrap(where, complete.error());
    if (!*complete) continue;
    const transport::ResponseHead& head = answer.Head();
    if (head.status < 200 || head.status > 299) {
      return Error(where + ": " + transport::ConnectRefusal(proxy, JoinHostPort(host, port), head));
    }
    // A TLS server speaks only after the client's hello, so nothing may follow the head yet. Such
    // bytes would also be missing from the handshake, as only the socket is passed on.
    if (!answer.Rest().empty()) return Error(where + ": data after the answer to CONNECT");
    return Ok();
  }
}

}  // namespace

Result<Cert> ServerCertificate(const Context& ctx, const std::string& host, std::uint16_t port,
                               const std::optional<transport::ProxyServer>& proxy,
                               const TransferLimits& limits) {
  if (auto started = StartWinsock(); !started.ok()) return started.error();
  const auto until = Clock::now() + limits.connect;
  auto connected =
      proxy ? Connect(ctx, proxy->host, proxy->port, until) : Connect(ctx, host, port, until);
  if (!connected.ok()) return connected.error();
  // Takes over the socket Connect released; from here every return closes it.
  Socket s(*connected);
  if (proxy) {
    if (auto tunnel = OpenTunnel(ctx, s.get(), *proxy, host, port, limits); !tunnel.ok()) {
      return tunnel.error();
    }
  }

  // The handshake of the broker's TLS link; the chain is checked by the caller.
  transport::SchannelSession session(host);
  auto hello = session.Start();
  if (!hello.ok()) return Error::Wrap("tls handshake", hello.error());
  if (auto sent = SendAll(ctx, s.get(), hello->data(), hello->size(), limits); !sent.ok()) {
    return sent.error();
  }
  std::string received;
  for (;;) {
    // Looked at between steps only; a wait inside Receive or SendAll is bounded by limits.stall
    // instead.
    if (Clock::now() > until) return Error("tls handshake: timed out");
    if (received.empty()) {
      if (auto more = Receive(ctx, s.get(), received, limits); !more.ok()) return more.error();
      continue;
    }
    auto step = session.Continue(received);
    if (!step.ok()) return Error::Wrap("tls handshake", step.error());
    // Sent before `done` is looked at, since the last step may still have bytes for the server.
    if (!step->send.empty()) {
      auto sent = SendAll(ctx, s.get(), step->send.data(), step->send.size(), limits);
      if (!sent.ok()) return sent.error();
    }
    if (step->done) break;
    // An incomplete message waits for more; what is left after a message taken goes first.
    if (!step->consumed || received.empty()) {
      if (auto more = Receive(ctx, s.get(), received, limits); !more.ok()) return more.error();
    }
  }
  auto cert = session.ServerCertificate();
  if (!cert.ok()) return Error::Wrap("tls handshake", cert.error());
  return std::move(*cert);
}

}  // namespace valdry::net::http::tls
