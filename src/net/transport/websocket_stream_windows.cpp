#include <winsock2.h>
// winsock2.h before windows.h (Asio's rule); winhttp.h after windows.h.
#include <windows.h>
#include <winhttp.h>

#include "net/transport/websocket_stream_windows.h"

#include <array>
#include <chrono>
#include <stop_token>
#include <vector>

#include <fmt/format.h>
#include <asio.hpp>

#include "common/context.h"
#include "common/mutex.h"
#include "common/text.h"
#include "common/win_text_windows.h"
#include "net/transport/blocking_worker.h"
#include "net/transport/cert_check_windows.h"
#include "net/transport/proxy_credentials_windows.h"
#include "net/transport/system_proxy.h"
#include "net/transport/winhttp_error_windows.h"

namespace valdry::net::transport {
namespace {

using Completion = BlockingWorker::Completion;

constexpr std::size_t kReceiveChunk = 64 * 1024;
constexpr int kConnectTimeoutMs = 30'000;

struct InternetDeleter {
  void operator()(HINTERNET handle) const { WinHttpCloseHandle(handle); }
};
using Internet = std::unique_ptr<void, InternetDeleter>;

bool IsCertificateError(DWORD code) {
  return code == ERROR_WINHTTP_SECURE_FAILURE || code == ERROR_WINHTTP_SECURE_INVALID_CA ||
         code == ERROR_WINHTTP_SECURE_CERT_CN_INVALID ||
         code == ERROR_WINHTTP_SECURE_CERT_DATE_INVALID ||
         code == ERROR_WINHTTP_SECURE_CERT_REV_FAILED ||
         code == ERROR_WINHTTP_SECURE_CERT_REVOKED || code == ERROR_WINHTTP_SECURE_INVALID_CERT ||
         code == ERROR_WINHTTP_SECURE_CHANNEL_ERROR ||
         code == ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE;
}

std::optional<std::string> TextHeader(HINTERNET request, DWORD query, const wchar_t* name) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, query, name, WINHTTP_NO_OUTPUT_BUFFER, &size,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request, query, name, value.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  value.resize(size / sizeof(wchar_t));
  return win::Narrow(value);
}

class WinHttpWebSocket final : public Stream,
                               public std::enable_shared_from_this<WinHttpWebSocket> {
 public:
  WinHttpWebSocket(asio::io_context& io, const StreamOptions& options)
      : host_(options.broker.host),
        port_(options.broker.port),
        path_(options.broker.path.empty() ? "/" : options.broker.path),
        ca_file_(options.ca_file),
        max_message_(options.max_frame_size),
        peer_(JoinHostPort(host_, port_)),
        connect_limit_(options.connect_limit),
        on_reached_(options.events.on_reached),
        inbox_(kReceiveChunk),
        sender_(io),
        receiver_(io) {}

  ~WinHttpWebSocket() override { closeHandles(); }

  void Open(OpenHandler done) override {
    sender_.Post(shared_from_this(), [this, done = std::move(done)]() mutable {
      Result<void> opened = upgrade();
      return Completion([this, done = std::move(done), opened = std::move(opened)]() mutable {
        // WinHTTP connects and upgrades in one step: the node is known once it is done.
        if (opened.ok() && on_reached_) on_reached_(peer_);
        done(std::move(opened));
      });
    });
  }

  void ReadSome(char* data, std::size_t size, ReadHandler done) override {
    const std::size_t wanted = std::min(size, inbox_.size());
    receiver_.Post(shared_from_this(), [this, data, wanted, done = std::move(done)]() mutable {
      Result<std::size_t> got = receive(wanted);
      return Completion([this, data, done = std::move(done), got = std::move(got)]() mutable {
        if (got.ok()) std::copy_n(inbox_.data(), *got, data);
        done(std::move(got));
      });
    });
  }

  void Write(const char* data, std::size_t size, WriteHandler done) override {
    sender_.Post(shared_from_this(), [this, data, size, done = std::move(done)]() mutable {
      Result<void> sent = send(data, size);
      return Completion(
          [done = std::move(done), sent = std::move(sent)]() mutable { done(std::move(sent)); });
    });
  }

  void ShutdownSend() override {
    // A close frame with 1000, "normal closure"; the broker answers with its own.
    sender_.Post(shared_from_this(), [this] {
      if (HINTERNET socket = this->socket()) WinHttpWebSocketShutdown(socket, 1000, nullptr, 0);
      return Completion();
    });
  }

  // Closing the handles makes a call that waits on them in a worker return at once; the
  // proxy look-up of an upgrade in progress ends with its Context.
  void Close() override {
    closing_.request_stop();
    closeHandles();
  }

 private:
  // The WinHTTP handles of the link, each opened from the one before it.
  enum Handle : std::size_t { kSession, kConnection, kRequest, kSocket, kHandles };

  HINTERNET socket() VALDRY_EXCLUDES(lock_) {
    MutexLock guard(lock_);
    return handles_[kSocket];
  }

  // Last opened, first closed.
  void closeHandles() VALDRY_EXCLUDES(lock_) {
    MutexLock guard(lock_);
    closed_ = true;
    for (std::size_t i = kHandles; i-- > 0;) {
      if (handles_[i] != nullptr) WinHttpCloseHandle(handles_[i]);
      handles_[i] = nullptr;
    }
  }

  // Keeps a handle for Close(); false (and the handle closed) when Close() came first.
  bool keep(Handle which, HINTERNET handle) VALDRY_EXCLUDES(lock_) {
    MutexLock guard(lock_);
    if (closed_) {
      WinHttpCloseHandle(handle);
      return false;
    }
    handles_[which] = handle;
    return true;
  }

  Error failure(std::string_view step) {
    const DWORD code = GetLastError();
    if (closedByUs()) return Error("websocket upgrade: closed");
    // The proxy is named: WinHTTP may report its refusal as a failure of the TLS or the
    // connection to the broker.
    const std::string through = via_.empty() ? "" : " through proxy " + via_;
    if (IsCertificateError(code)) {
      return Error(
          fmt::format("tls handshake with {}{}: {}", peer_, through, WinHttpErrorText(code)));
    }
    return Error(fmt::format("websocket upgrade with {}{}: {}: {}", peer_, through, step,
                             WinHttpErrorText(code)));
  }

  bool closedByUs() VALDRY_EXCLUDES(lock_) {
    MutexLock guard(lock_);
    return closed_;
  }

  // Worker: connects (through the user's proxy), checks the certificate, asks for the
  // upgrade to a WebSocket with the "mqtt" subprotocol and checks the answer.
  Result<void> upgrade() VALDRY_EXCLUDES(lock_) {
    CertStore anchors;
    if (!ca_file_.empty()) {
      auto loaded = LoadAnchors(ca_file_);
      if (!loaded.ok()) return loaded.error();
      anchors = std::move(*loaded);
    }
    const Context lookup(closing_.get_token(), Context::Clock::now() + connect_limit_);
    auto proxy = SystemProxyFor(lookup, fmt::format("https://{}{}", peer_, path_), host_, port_);
    if (!proxy.ok()) return Error::Wrap("proxy setting", proxy.error());
    if (*proxy) via_ = (*proxy)->Describe();

    // The proxy is the session's: wine does not take one set on the request.
    const std::wstring proxy_name = *proxy ? win::Widen((*proxy)->Describe()) : std::wstring();
    HINTERNET session = WinHttpOpen(
        L"valdry", *proxy ? WINHTTP_ACCESS_TYPE_NAMED_PROXY : WINHTTP_ACCESS_TYPE_NO_PROXY,
        *proxy ? proxy_name.c_str() : WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    if (session == nullptr || !keep(kSession, session)) return failure("open");
    // No receive timeout: the link is idle between keepalives, which the session times.
    WinHttpSetTimeouts(session, kConnectTimeoutMs, kConnectTimeoutMs, kConnectTimeoutMs, 0);
    const std::wstring host = win::Widen(host_);
    HINTERNET connection = WinHttpConnect(session, host.c_str(), port_, 0);
    if (connection == nullptr || !keep(kConnection, connection)) return failure("connect");
    const std::wstring path = win::Widen(path_);
    HINTERNET request =
        WinHttpOpenRequest(connection, L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                           WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE);
    if (request == nullptr || !keep(kRequest, request)) return failure("request");
    if (!WinHttpSetOption(request, WINHTTP_OPTION_UPGRADE_TO_WEB_SOCKET, nullptr, 0)) {
      return failure("upgrade option");
    }
    if (anchors) {
      // The handshake may end at a root WinHTTP does not know; the chain is checked against
      // the anchors below, before the upgrade is completed and anything of MQTT is sent (the
      // upgrade request itself carries nothing secret). Every other check stays on.
      DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
      if (!WinHttpSetOption(request, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof(flags))) {
        return failure("security flags");
      }
    }
    if (auto answered = sendUpgrade(request, *proxy); !answered.ok()) return answered.error();
    if (anchors) {
      if (auto checked = checkCertificate(request, anchors.get()); !checked.ok()) {
        return checked.error();
      }
    }
    if (auto accepted = checkAnswer(request); !accepted.ok()) return accepted.error();
    HINTERNET socket = WinHttpWebSocketCompleteUpgrade(request, 0);
    if (socket == nullptr || !keep(kSocket, socket)) return failure("complete upgrade");
    return Ok();
  }

  // Sends the upgrade request until an answer other than a proxy's challenge (407) arrives,
  // answering the challenges (proxy_credentials_windows.h); WinHTTP may ask for the request
  // again in the middle of an authentication exchange.
  Result<void> sendUpgrade(HINTERNET request, const std::optional<ProxyServer>& proxy) {
    const wchar_t* kProtocol = L"Sec-WebSocket-Protocol: mqtt";
    for (int round = 0, answered = 0;; ++round) {
      if (round == kMaxProxyAuthRounds) {
        return Error(fmt::format("websocket upgrade with {}: still unanswered after {} rounds",
                                 peer_, round));
      }
      if (!WinHttpSendRequest(request, kProtocol, static_cast<DWORD>(-1L), WINHTTP_NO_REQUEST_DATA,
                              0, 0, 0)) {
        if (GetLastError() == ERROR_WINHTTP_RESEND_REQUEST) continue;
        return failure("send");
      }
      if (!WinHttpReceiveResponse(request, nullptr)) {
        if (GetLastError() == ERROR_WINHTTP_RESEND_REQUEST) continue;
        return failure("receive");
      }
      DWORD status = 0;
      DWORD size = sizeof(status);
      if (!proxy ||
          !WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                               WINHTTP_NO_HEADER_INDEX) ||
          status != HTTP_STATUS_PROXY_AUTH_REQ) {
        return Ok();  // checkAnswer reads the status
      }
      if (auto answer = AnswerProxyChallenge(request, *proxy, answered++); !answer.ok()) {
        return answer.error();
      }
    }
  }

  Result<void> checkCertificate(HINTERNET request, HCERTSTORE anchors) {
    PCCERT_CONTEXT raw = nullptr;
    DWORD size = sizeof(raw);
    if (!WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &raw, &size) ||
        raw == nullptr) {
      return Error(fmt::format("tls handshake with {}: server certificate not available", peer_));
    }
    Cert cert(raw);
    if (auto verified = VerifyServer(anchors, cert.get(), win::Widen(host_)); !verified.ok()) {
      return Error::Wrap(fmt::format("tls handshake with {}", peer_), verified.error());
    }
    return Ok();
  }

  Result<void> checkAnswer(HINTERNET request) {
    DWORD status = 0;
    DWORD size = sizeof(status);
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                             WINHTTP_NO_HEADER_INDEX)) {
      return failure("status");
    }
    if (status != HTTP_STATUS_SWITCH_PROTOCOLS) {
      const std::string reason =
          TextHeader(request, WINHTTP_QUERY_STATUS_TEXT, WINHTTP_HEADER_NAME_BY_INDEX).value_or("");
      return Error(fmt::format("websocket upgrade: the broker answered {} {}", status, reason));
    }
    const auto protocol =
        TextHeader(request, WINHTTP_QUERY_CUSTOM, L"Sec-WebSocket-Protocol").value_or("");
    if (protocol != "mqtt") {
      return Error(
          fmt::format("websocket upgrade: the broker chose the subprotocol \"{}\", not "
                      "\"mqtt\"",
                      protocol));
    }
    return Ok();
  }

  // Receiver: the next bytes of the broker's binary messages, into inbox_.
  Result<std::size_t> receive(std::size_t wanted) {
    for (;;) {
      HINTERNET socket = this->socket();
      if (socket == nullptr) return Error("read: the connection is closed");
      DWORD got = 0;
      WINHTTP_WEB_SOCKET_BUFFER_TYPE type{};
      const DWORD code =
          WinHttpWebSocketReceive(socket, inbox_.data(), static_cast<DWORD>(wanted), &got, &type);
      if (code != ERROR_SUCCESS) {
        if (closedByUs()) return Error("read: the connection is closed");
        return Error("read: " + WinHttpErrorText(code));
      }
      switch (type) {
        case WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE:
          return Error("connection closed by broker", std::string(kErrClosedByPeer));
        case WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE:
        case WINHTTP_WEB_SOCKET_UTF8_FRAGMENT_BUFFER_TYPE:
          return Error("read: the broker sent a text frame (MQTT needs binary ones)");
        case WINHTTP_WEB_SOCKET_BINARY_FRAGMENT_BUFFER_TYPE:
        case WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE:
          break;
      }
      // WinHTTP hands a message over in pieces: the bound is on the whole message.
      message_size_ += got;
      if (message_size_ > max_message_) {
        return Error(fmt::format("read: a WebSocket message of more than {} bytes", max_message_));
      }
      if (type == WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE) message_size_ = 0;
      if (got > 0) return static_cast<std::size_t>(got);
    }
  }

  // Sender: one binary message.
  Result<void> send(const char* data, std::size_t size) {
    HINTERNET socket = this->socket();
    if (socket == nullptr) return Error("write: the connection is closed");
    const DWORD code = WinHttpWebSocketSend(socket, WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE,
                                            const_cast<char*>(data), static_cast<DWORD>(size));
    if (code != ERROR_SUCCESS) return Error("write: " + WinHttpErrorText(code));
    return Ok();
  }

  const std::string host_;
  const std::uint16_t port_;
  const std::string path_;
  const std::string ca_file_;
  const std::size_t max_message_;
  const std::string peer_;
  const std::chrono::milliseconds connect_limit_;  // for the proxy look-up
  const std::function<void(const std::string& node)> on_reached_;
  std::vector<char> inbox_;       // the receiver's, until its result is posted
  std::size_t message_size_ = 0;  // the receiver's: bytes of the message being received
  std::string via_;  // the proxy ("host:port") of the upgrade, set before any failure() of it

  Mutex lock_;
  bool closed_ VALDRY_GUARDED_BY(lock_) = false;
  std::array<HINTERNET, kHandles> handles_ VALDRY_GUARDED_BY(lock_) = {};

  std::stop_source closing_;  // ends the proxy look-up's Context on Close()

  // Last: joined first when the stream goes (blocking_worker.h).
  BlockingWorker sender_;
  BlockingWorker receiver_;
};

}  // namespace

std::shared_ptr<Stream> NewWinHttpWebSocketStream(asio::io_context& io,
                                                  const StreamOptions& options) {
  return std::make_shared<WinHttpWebSocket>(io, options);
}

}  // namespace valdry::net::transport
