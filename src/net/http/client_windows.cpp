// The WinHTTP client of the Windows program: the system's own TLS stack and trust store.
// Extra trust anchors (VALDRY_CA_FILE) are checked here, by building the server's chain with
// the anchors as an additional store, and WinHTTP is told to ignore only an unknown root. The
// request's own server is checked through a handshake of our own before WinHTTP connects
// (tls_handshake_windows.h), so that nothing of the request reaches a server that fails; the
// connection WinHTTP then makes, and that to any server a redirect leads to, are checked again
// in its status callback, where a refusal closes the request before an answer is read.
#include <windows.h>
// windows.h first: the headers below use its types.
#include <wincrypt.h>
#include <winhttp.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include <fmt/format.h>

#include "common/context_watch.h"
#include "common/mutex.h"
#include "common/settings.h"
#include "common/text.h"
#include "common/win_text_windows.h"
#include "net/http/client_internal.h"
#include "net/http/process_client.h"
#include "net/http/tls_handshake_windows.h"
#include "net/transport/cert_check_windows.h"
#include "net/transport/proxy_credentials_windows.h"
#include "net/transport/system_proxy.h"
#include "net/transport/winhttp_error_windows.h"

namespace valdry::net::http {
namespace {

using transport::CertStore;
using transport::LoadAnchors;
using transport::VerifyServer;
using transport::WinHttpErrorText;

constexpr DWORD kMaxRedirects = 10;
constexpr DWORD kReceiveBufferBytes = 128 * 1024;

struct InternetDeleter {
  void operator()(HINTERNET handle) const { WinHttpCloseHandle(handle); }
};
using Internet = std::unique_ptr<void, InternetDeleter>;

// One request's state shared with WinHTTP's status callback and with the thread that ends the
// request when its Context ends (a ContextWatch). The request handle is closed once, under `lock`;
// the other members are touched only by the requesting thread and the status callback, which
// WinHTTP runs inside that thread's calls.
struct Transfer {
  HCERTSTORE anchors = nullptr;  // extra trust anchors, or null for WinHTTP's own check
  Mutex lock;
  HINTERNET request VALDRY_GUARDED_BY(lock) = nullptr;  // null once closed
  bool closed_early VALDRY_GUARDED_BY(lock) = false;  // by the Context or by a refused certificate
  std::optional<Error> certificate_error;
  std::wstring host;  // of the request's own URL, for a hop whose URL WinHTTP does not tell
  int servers_checked = 0;

  void Close() VALDRY_EXCLUDES(lock) {
    MutexLock guard(lock);
    if (request != nullptr) {
      WinHttpCloseHandle(request);
      request = nullptr;
      closed_early = true;
    }
  }
};

// The host of the URL a request handle is about to send to (after redirects too).
std::wstring CurrentHost(HINTERNET request) {
  DWORD size = 0;
  WinHttpQueryOption(request, WINHTTP_OPTION_URL, nullptr, &size);
  std::wstring url(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryOption(request, WINHTTP_OPTION_URL, url.data(), &size)) return {};
  url.resize(wcsnlen(url.c_str(), url.size()));
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof(parts);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(url.c_str(), 0, 0, &parts) || parts.lpszHostName == nullptr) return {};
  return std::wstring(parts.lpszHostName, parts.dwHostNameLength);
}

// Checks the server certificate of the connection the request is about to use.
Result<void> CheckServer(Transfer& transfer, HINTERNET request) {
  PCCERT_CONTEXT raw = nullptr;
  DWORD size = sizeof(raw);
  if (!WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &raw, &size) ||
      raw == nullptr) {
    return Error("server certificate not available");
  }
  transport::Cert cert(raw);
  std::wstring host = CurrentHost(request);
  if (host.empty()) host = transfer.host;
  auto verified = VerifyServer(transfer.anchors, cert.get(), host);
  if (!verified.ok())
    return Error::Wrap(fmt::format("tls {}", win::Narrow(host)), verified.error());
  return Ok();
}

void CALLBACK OnStatus(HINTERNET handle, DWORD_PTR context, DWORD status, LPVOID /*info*/,
                       DWORD /*length*/) {
  if (status != WINHTTP_CALLBACK_STATUS_SENDING_REQUEST || context == 0) return;
  auto& transfer = *reinterpret_cast<Transfer*>(context);
  if (transfer.anchors == nullptr) return;
  // A plain-http hop has no certificate to check.
  DWORD flags = 0;
  DWORD size = sizeof(flags);
  if (!WinHttpQueryOption(handle, WINHTTP_OPTION_SECURITY_FLAGS, &flags, &size) ||
      (flags & SECURITY_FLAG_SECURE) == 0) {
    return;
  }
  auto checked = CheckServer(transfer, handle);
  ++transfer.servers_checked;
  if (!checked.ok()) {
    transfer.certificate_error = checked.error();
    transfer.Close();
  }
}

struct Target {
  bool secure = false;
  INTERNET_PORT port = 0;
  std::wstring host;
  std::wstring path;  // path and query
};

Result<Target> CrackTarget(const std::string& url) {
  const std::wstring wide = win::Widen(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof(parts);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wide.c_str(), 0, 0, &parts)) {
    return TransportError(
        fmt::format("parse url {}: {}", Quote(url), WinHttpErrorText(GetLastError())));
  }
  Target target;
  target.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  target.port = parts.nPort;
  target.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  target.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  target.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (target.path.empty()) target.path = L"/";
  return target;
}

// Checks the certificate of the request's own server through a handshake of our own before
// WinHTTP connects: WinHTTP, told to accept an unknown root, would have the request line on the
// wire before OnStatus could refuse the certificate. OnStatus still checks the connection
// WinHTTP makes, and every server a redirect leads to.
Result<void> CheckServerFirst(const Context& ctx, const Transfer& transfer, const Target& target,
                              const std::optional<transport::ProxyServer>& proxy,
                              const TransferLimits& limits) {
  std::wstring host = target.host;
  if (host.size() > 2 && host.front() == L'[' && host.back() == L']') {
    host = host.substr(1, host.size() - 2);  // an IPv6 address
  }
  auto cert = tls::ServerCertificate(ctx, win::Narrow(host), target.port, proxy, limits);
  if (!cert.ok()) {
    if (ctx.Done()) return ctx.Err();
    return TransportError(fmt::format("tls {}: {}", win::Narrow(host), cert.error().Text()));
  }
  if (auto verified = VerifyServer(transfer.anchors, cert->get(), host); !verified.ok()) {
    return TransportError(fmt::format("tls {}: {}", win::Narrow(host), verified.error().Text()));
  }
  return Ok();
}

// wine pools a proxy's connections by the proxy alone, so that the next request to another
// server would go into this one's tunnel; there no connection is kept for another request.
// Windows keys them by the server, and needs the connection kept for the rounds of NTLM.
// (What WinHTTP does under wine: docs/notes/wine.md.)
bool PoolsTunnelsByProxy() {
  static const bool wine =
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  return wine;
}

DWORD Millis(std::chrono::milliseconds value) {
  return static_cast<DWORD>(std::clamp<long long>(value.count(), 1, 0x7fffffff));
}

// The WinHTTP-backed client behind SharedClient().
class WinHttpClient final : public Client {
 protected:
  Result<long> send(const Context& ctx, const Request& request, const BodySink& sink,
                    const StatusCheck& read_body) override;

 private:
  static Result<long> exchange(const Context& ctx, const Request& request, const BodySink& sink,
                               const StatusCheck& read_body, Transfer& transfer);
};

Result<long> WinHttpClient::send(const Context& ctx, const Request& request, const BodySink& sink,
                                 const StatusCheck& read_body) {
  Transfer transfer;
  CertStore anchors;
  if (const std::string& ca_file = GetSettings().ca_file; !ca_file.empty()) {
    auto loaded = LoadAnchors(ca_file);
    if (!loaded.ok()) return TransportError(loaded.error().Text());
    anchors = std::move(*loaded);
    transfer.anchors = anchors.get();
  }
  return exchange(ctx, request, sink, read_body, transfer);
}

Result<long> WinHttpClient::exchange(const Context& ctx, const Request& request,
                                     const BodySink& sink, const StatusCheck& read_body,
                                     Transfer& transfer) {
  auto target = CrackTarget(request.url);
  if (!target.ok()) return target.error();
  const auto fail = [&transfer, &ctx](std::string_view step, bool answered) -> Error {
    const DWORD code = GetLastError();
    if (transfer.certificate_error) return TransportError(transfer.certificate_error->Text());
    if (ctx.Done()) return ctx.Err();
    return Error(fmt::format("{}: {}", step, WinHttpErrorText(code)),
                 std::string(answered ? kErrBody : kErrTransport));
  };

  // The proxy the user's settings name for this URL (the broker's links take theirs from the
  // same place); redirects keep it.
  auto proxy = transport::SystemProxyFor(ctx, request.url, win::Narrow(target->host), target->port);
  if (!proxy.ok()) {
    if (ctx.Done()) return ctx.Err();
    return TransportError(Error::Wrap("proxy setting", proxy.error()).Text());
  }

  const TransferLimits limits = CurrentTransferLimits();
  if (transfer.anchors != nullptr && target->secure) {
    if (auto checked = CheckServerFirst(ctx, transfer, *target, *proxy, limits); !checked.ok()) {
      return checked.error();
    }
  }
  // The proxy is the session's: wine does not take one set on the request.
  const std::wstring proxy_name = *proxy ? win::Widen((*proxy)->Describe()) : std::wstring();
  Internet session(WinHttpOpen(
      L"valdry", *proxy ? WINHTTP_ACCESS_TYPE_NAMED_PROXY : WINHTTP_ACCESS_TYPE_NO_PROXY,
      *proxy ? proxy_name.c_str() : WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) return fail("winhttp open", false);
  const DWORD connect_ms = Millis(limits.connect);
  const DWORD stall_ms =
      Millis(std::chrono::duration_cast<std::chrono::milliseconds>(limits.stall));
  WinHttpSetTimeouts(session.get(), static_cast<int>(connect_ms), static_cast<int>(connect_ms),
                     static_cast<int>(stall_ms), static_cast<int>(stall_ms));
  Internet connection(WinHttpConnect(session.get(), target->host.c_str(), target->port, 0));
  if (!connection) return fail("winhttp connect", false);
  const wchar_t* method = request.method == "POST" ? L"POST" : L"GET";
  HINTERNET handle = WinHttpOpenRequest(connection.get(), method, target->path.c_str(), nullptr,
                                        WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                        target->secure ? WINHTTP_FLAG_SECURE : 0);
  if (handle == nullptr) return fail("winhttp request", false);
  transfer.host = target->host;
  {
    MutexLock guard(transfer.lock);
    transfer.request = handle;
  }
  // Closes the request unless the Context or a refused certificate closed it already.
  struct CloseAtEnd {
    Transfer& transfer;
    ~CloseAtEnd() {
      MutexLock guard(transfer.lock);
      if (transfer.request != nullptr) WinHttpCloseHandle(transfer.request);
      transfer.request = nullptr;
    }
  } close_at_end{transfer};

  DWORD redirects = kMaxRedirects;
  WinHttpSetOption(handle, WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &redirects,
                   sizeof(redirects));
  // Redirects between http and https both ways, as the Linux client follows them; WinHTTP
  // speaks no other scheme, so a redirect elsewhere fails.
  DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_ALWAYS;
  WinHttpSetOption(handle, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof(policy));
  if (*proxy && PoolsTunnelsByProxy()) {
    DWORD features = WINHTTP_DISABLE_KEEP_ALIVE;
    WinHttpSetOption(handle, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof(features));
  }
  if (transfer.anchors != nullptr) {
    // The handshake may end at a root WinHTTP does not know; OnStatus checks the chain
    // against the anchors before the request goes out. Every other check stays on.
    DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
    if (!WinHttpSetOption(handle, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof(flags))) {
      return fail("winhttp security flags", false);
    }
    if (WinHttpSetStatusCallback(handle, &OnStatus, WINHTTP_CALLBACK_FLAG_SEND_REQUEST, 0) ==
        WINHTTP_INVALID_STATUS_CALLBACK) {
      return fail("winhttp status callback", false);
    }
  }

  // Ends the request when its Context ends: cancellation at once, a deadline when it passes.
  ContextWatch watch(ctx, [&transfer] { transfer.Close(); });
  static const std::string kNoBody;
  const std::string& body = request.method == "POST" && request.body ? *request.body : kNoBody;
  const auto context_value = reinterpret_cast<DWORD_PTR>(&transfer);
  // One round: the request, its body, the head of the answer. False when WinHTTP wants the
  // request sent again, in the middle of an authentication exchange.
  const auto send_once = [&]() -> Result<bool> {
    const auto failed = [&](std::string_view step) -> Result<bool> {
      if (GetLastError() == ERROR_WINHTTP_RESEND_REQUEST) return false;
      return fail(step, false);
    };
    // The body goes out as bare bytes with its length (no content type), written only after
    // the server's certificate was checked.
    if (!WinHttpSendRequest(handle, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0,
                            static_cast<DWORD>(body.size()), context_value)) {
      return failed("winhttp send");
    }
    if (transfer.anchors != nullptr && target->secure && transfer.servers_checked == 0) {
      // The status callback did not run for the first hop: check before any body leaves.
      if (auto checked = CheckServer(transfer, handle); !checked.ok()) {
        return TransportError(checked.error().Text());
      }
    }
    for (std::size_t written = 0; written < body.size();) {
      const auto piece = static_cast<DWORD>(std::min<std::size_t>(body.size() - written, 1 << 20));
      DWORD done = 0;
      if (!WinHttpWriteData(handle, body.data() + written, piece, &done)) {
        return failed("winhttp write");
      }
      written += done;
    }
    if (!WinHttpReceiveResponse(handle, nullptr)) return failed("winhttp receive");
    return true;
  };

  DWORD status = 0;
  // Sent again after answering a proxy that asks who we are (407); bounded, so that a proxy
  // or WinHTTP that keeps asking ends the request.
  for (int round = 0, answered = 0;; ++round) {
    if (round == transport::kMaxProxyAuthRounds) {
      return TransportError(fmt::format("winhttp send: still unanswered after {} rounds", round));
    }
    auto sent = send_once();
    if (!sent.ok()) return sent.error();
    if (!*sent) continue;
    DWORD size = sizeof(status);
    if (!WinHttpQueryHeaders(handle, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                             WINHTTP_NO_HEADER_INDEX)) {
      return fail("winhttp status", false);
    }
    if (status != HTTP_STATUS_PROXY_AUTH_REQ || !*proxy) break;
    if (auto answer = transport::AnswerProxyChallenge(handle, **proxy, answered++); !answer.ok()) {
      return TransportError(answer.error().Text());
    }
  }
  if (read_body && !read_body(static_cast<long>(status))) return static_cast<long>(status);

  std::vector<char> buffer(kReceiveBufferBytes);
  for (;;) {
    DWORD got = 0;
    if (!WinHttpReadData(handle, buffer.data(), static_cast<DWORD>(buffer.size()), &got)) {
      return fail("winhttp read", true);
    }
    if (got == 0) break;
    if (auto taken = sink(std::string_view(buffer.data(), got)); !taken.ok()) {
      return taken.error();
    }
  }
  return static_cast<long>(status);
}

}  // namespace

Result<std::string> PlatformParseScheme(std::string_view url) {
  if (url.find('\0') != std::string_view::npos) {
    return Error(fmt::format("parse url {}: invalid control character in URL", Quote(url)));
  }
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) {
    return Error(fmt::format("parse url {}: missing scheme", Quote(url)));
  }
  std::string scheme(url.substr(0, colon));
  for (char& c : scheme) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!letter && !other) return Error(fmt::format("parse url {}: bad scheme", Quote(url)));
    c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
  if (scheme != "http" && scheme != "https") return scheme;
  // WinHTTP's parser takes what a URL may not hold; refuse it here as the Linux parser does.
  for (const char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) {
      return Error(fmt::format("parse url {}: malformed input to a URL function", Quote(url)));
    }
  }
  const std::string_view rest = url.substr(colon + 1);
  const std::string_view authority =
      rest.starts_with("//") ? rest.substr(2, rest.find_first_of("/?#", 2) - 2) : rest.substr(0, 0);
  if (authority.starts_with('[') && authority.find(']') == std::string_view::npos) {
    return Error(fmt::format("parse url {}: bad IPv6 address in URL", Quote(url)));
  }
  const std::wstring wide = win::Widen(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof(parts);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wide.c_str(), 0, 0, &parts)) {
    return Error(fmt::format("parse url {}: {}", Quote(url), WinHttpErrorText(GetLastError())));
  }
  if (parts.dwHostNameLength == 0) {
    return Error(fmt::format("parse url {}: no host in URL", Quote(url)));
  }
  return scheme;
}

std::shared_ptr<Client> SharedClient() {
  static const auto client = std::make_shared<WinHttpClient>();
  return client;
}

std::shared_ptr<Client> OccasionalClient(const std::string& /*program*/, std::size_t /*max_body*/) {
  return SharedClient();
}

}  // namespace valdry::net::http
