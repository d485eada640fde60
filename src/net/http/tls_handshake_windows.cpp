#include <winsock2.h>
#include <ws2tcpip.h>
// winsock2.h before windows.h (which the header below includes); the security headers after.
#include "net/http/tls_handshake_windows.h"

#define SECURITY_WIN32
#include <schannel.h>
#include <security.h>

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/win_text_windows.h"

namespace valdry::net::http::tls {
namespace {

using Clock = std::chrono::steady_clock;

// How often a wait for the socket looks at the Context: select() cannot wait on it.
constexpr auto kContextPoll = std::chrono::milliseconds(100);
constexpr std::size_t kMaxHandshakeBytes = 256 * 1024;

Error SocketError(std::string_view step) {
  return Error(fmt::format("tls handshake: {}: {}", step, win::ErrorText(WSAGetLastError())));
}

Error SecurityError(std::string_view step, SECURITY_STATUS status) {
  return Error(fmt::format("tls handshake: {}: {}", step,
                           win::ErrorText(static_cast<unsigned long>(status))));
}

Result<void> StartWinsock() {
  static const int started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (started != 0) return Error(fmt::format("tls handshake: winsock: error {}", started));
  return Ok();
}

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
    if (ctx.Done()) return ctx.Err();
    const auto left = until - Clock::now();
    if (left <= Clock::duration::zero()) return false;
    const auto slice = std::min<Clock::duration>(left, kContextPoll);
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(slice).count();
    timeval timeout{static_cast<long>(micros / 1'000'000), static_cast<long>(micros % 1'000'000)};
    fd_set ready;
    fd_set failed;
    FD_ZERO(&ready);
    FD_ZERO(&failed);
    FD_SET(s, &ready);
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
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) {
    return SocketError(fmt::format("resolve {}", host));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, &freeaddrinfo);
  Error last = Error(fmt::format("tls handshake: connect {}: no address", host));
  for (const addrinfo* at = found; at != nullptr; at = at->ai_next) {
    Socket s(socket(at->ai_family, at->ai_socktype, at->ai_protocol));
    if (s.get() == INVALID_SOCKET) {
      last = SocketError("socket");
      continue;
    }
    u_long non_blocking = 1;
    ioctlsocket(s.get(), FIONBIO, &non_blocking);
    if (connect(s.get(), at->ai_addr, static_cast<int>(at->ai_addrlen)) == SOCKET_ERROR &&
        WSAGetLastError() != WSAEWOULDBLOCK) {
      last = SocketError(fmt::format("connect {}", host));
      continue;
    }
    auto ready = WaitReady(ctx, s.get(), /*for_write=*/true, until);
    if (!ready.ok()) return ready.error();
    if (!*ready) return Error(fmt::format("tls handshake: connect {}: timed out", host));
    int code = 0;
    int size = sizeof(code);
    getsockopt(s.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&code), &size);
    if (code != 0) {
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
Result<void> Receive(const Context& ctx, SOCKET s, std::vector<char>& buffer,
                     const TransferLimits& limits) {
  if (buffer.size() >= kMaxHandshakeBytes) return Error("tls handshake: too large");
  auto ready = WaitReady(ctx, s, /*for_write=*/false, Clock::now() + limits.stall);
  if (!ready.ok()) return ready.error();
  if (!*ready) return Error("tls handshake: the server sent nothing");
  char chunk[16 * 1024];
  const int got = recv(s, chunk, sizeof(chunk), 0);
  if (got == SOCKET_ERROR) {
    if (WSAGetLastError() == WSAEWOULDBLOCK) return Ok();
    return SocketError("receive");
  }
  if (got == 0) return Error("tls handshake: the server closed the connection");
  buffer.insert(buffer.end(), chunk, chunk + got);
  return Ok();
}

struct Credentials {
  CredHandle handle{};
  bool held = false;
  ~Credentials() {
    if (held) FreeCredentialsHandle(&handle);
  }
};

struct SecurityContext {
  CtxtHandle handle{};
  bool held = false;
  ~SecurityContext() {
    if (held) DeleteSecurityContext(&handle);
  }
};

// Sends the token Schannel produced for the server, if any, and frees it.
Result<void> SendToken(const Context& ctx, SOCKET s, SecBuffer& token,
                       const TransferLimits& limits) {
  if (token.pvBuffer == nullptr) return Ok();
  auto sent = SendAll(ctx, s, static_cast<const char*>(token.pvBuffer), token.cbBuffer, limits);
  FreeContextBuffer(token.pvBuffer);
  token.pvBuffer = nullptr;
  return sent;
}

}  // namespace

Result<Cert> ServerCertificate(const Context& ctx, const std::string& host, std::uint16_t port,
                               const TransferLimits& limits) {
  if (auto started = StartWinsock(); !started.ok()) return started.error();
  const auto until = Clock::now() + limits.connect;
  auto connected = Connect(ctx, host, port, until);
  if (!connected.ok()) return connected.error();
  Socket s(*connected);

  // The chain is checked by the caller: Schannel is asked only for the handshake.
  SCHANNEL_CRED settings{};
  settings.dwVersion = SCHANNEL_CRED_VERSION;
  settings.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
  Credentials credentials;
  wchar_t package[] = UNISP_NAME_W;
  SECURITY_STATUS status =
      AcquireCredentialsHandleW(nullptr, package, SECPKG_CRED_OUTBOUND, nullptr, &settings, nullptr,
                                nullptr, &credentials.handle, nullptr);
  if (status != SEC_E_OK) return SecurityError("credentials", status);
  credentials.held = true;

  std::wstring server_name = win::Widen(host);
  constexpr ULONG kRequest = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT |
                             ISC_REQ_CONFIDENTIALITY | ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM;
  SecurityContext session;
  std::vector<char> received;
  for (;;) {
    SecBuffer in[2] = {
        {static_cast<unsigned long>(received.size()), SECBUFFER_TOKEN, received.data()},
        {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc in_desc{SECBUFFER_VERSION, 2, in};
    SecBuffer out[1] = {{0, SECBUFFER_TOKEN, nullptr}};
    SecBufferDesc out_desc{SECBUFFER_VERSION, 1, out};
    ULONG granted = 0;
    status = InitializeSecurityContextW(
        &credentials.handle, session.held ? &session.handle : nullptr,
        session.held ? nullptr : server_name.data(), kRequest, 0, 0,
        session.held ? &in_desc : nullptr, 0, &session.handle, &out_desc, &granted, nullptr);
    if (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED) session.held = true;
    if (status == SEC_E_INCOMPLETE_MESSAGE) {
      if (auto more = Receive(ctx, s.get(), received, limits); !more.ok()) return more.error();
      continue;
    }
    if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED) {
      if (out[0].pvBuffer != nullptr) FreeContextBuffer(out[0].pvBuffer);
      return SecurityError("negotiate", status);
    }
    if (auto sent = SendToken(ctx, s.get(), out[0], limits); !sent.ok()) return sent.error();
    // What the server sent beyond this step stays for the next one.
    if (in[1].BufferType == SECBUFFER_EXTRA && in[1].cbBuffer > 0) {
      received.erase(received.begin(), received.end() - in[1].cbBuffer);
    } else {
      received.clear();
    }
    if (status == SEC_E_OK) break;
    if (Clock::now() > until) return Error("tls handshake: timed out");
    if (received.empty()) {
      if (auto more = Receive(ctx, s.get(), received, limits); !more.ok()) return more.error();
    }
  }

  PCCERT_CONTEXT raw = nullptr;
  status = QueryContextAttributesW(&session.handle, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &raw);
  if (status != SEC_E_OK || raw == nullptr) return SecurityError("server certificate", status);
  return Cert(raw);
}

}  // namespace valdry::net::http::tls
