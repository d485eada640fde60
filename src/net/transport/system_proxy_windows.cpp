// The user's proxy settings through WinHTTP: WinHttpGetIEProxyConfigForCurrentUser for what
// the user set, WinHttpGetProxyForUrl when that asks for automatic configuration,
// WinHttpGetDefaultProxyConfiguration (netsh winhttp) when the user set nothing.
#include <windows.h>
// windows.h first: winhttp.h uses its types.
#include <winhttp.h>

#include <algorithm>

#include <fmt/format.h>

#include "common/context_watch.h"
#include "common/mutex.h"
#include "common/win_text_windows.h"
#include "net/transport/proxy_credentials_windows.h"
#include "net/transport/system_proxy.h"

namespace valdry::net::transport {
namespace {

// The strings WinHTTP hands over in its proxy structures, freed with GlobalFree.
struct GlobalText {
  LPWSTR text = nullptr;
  ~GlobalText() {
    if (text != nullptr) GlobalFree(text);
  }
  std::string Narrow() const { return text == nullptr ? std::string() : win::Narrow(text); }
};

struct Choice {
  bool decided = false;  // the automatic configuration answered
  Result<std::optional<ProxyServer>> proxy = std::optional<ProxyServer>();
};

// "https" for https://..., "http" for http://...
std::string_view SchemeOf(std::string_view url) {
  return url.substr(0, std::min(url.find("://"), url.size()));
}

Result<std::optional<ProxyServer>> FromNamedProxy(const std::string& list,
                                                  const std::string& bypass, const std::string& url,
                                                  const std::string& host, std::uint16_t port) {
  if (list.empty() || BypassListMatches(bypass, host, port)) {
    return std::optional<ProxyServer>();
  }
  return ProxyFromList(list, SchemeOf(url));
}

// The WinHTTP session of an automatic configuration, closed once: by the look-up when it is
// done, or earlier by the watch of its Context, which makes a WinHttpGetProxyForUrl that waits
// on it (detection, the PAC script's download) return with ERROR_WINHTTP_OPERATION_CANCELLED.
class LookupSession {
 public:
  LookupSession()
      : handle_(WinHttpOpen(L"valdry", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                            WINHTTP_NO_PROXY_BYPASS, 0)) {}
  ~LookupSession() { Close(); }
  LookupSession(const LookupSession&) = delete;
  LookupSession& operator=(const LookupSession&) = delete;

  // Null when WinHttpOpen failed. Used by the looking-up thread only, which closes it.
  HINTERNET Handle() VALDRY_EXCLUDES(lock_) {
    MutexLock guard(lock_);
    return handle_;
  }
  void Close() VALDRY_EXCLUDES(lock_) {
    MutexLock guard(lock_);
    if (handle_ != nullptr) WinHttpCloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  Mutex lock_;
  HINTERNET handle_ VALDRY_GUARDED_BY(lock_);
};

// What a PAC script (found by detection, or at `config_url`) says for `url`; undecided
// when there is none or it fails, as browsers then fall back to the fixed settings. The end
// of `ctx` ends it (undecided too: the caller checks the context).
Choice Automatic(const Context& ctx, bool detect, LPCWSTR config_url, const std::string& url,
                 const std::string& host, std::uint16_t port) {
  LookupSession session;
  if (session.Handle() == nullptr || ctx.Done()) return {};
  WINHTTP_AUTOPROXY_OPTIONS options{};
  if (detect) {
    options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
    options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
  }
  if (config_url != nullptr && *config_url != L'\0') {
    options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
    options.lpszAutoConfigUrl = config_url;
  }
  options.fAutoLogonIfChallenged = TRUE;
  WINHTTP_PROXY_INFO info{};
  const std::wstring wide_url = win::Widen(url);
  BOOL found = FALSE;
  {
    ContextWatch watch(ctx, [&session] { session.Close(); });
    found = WinHttpGetProxyForUrl(session.Handle(), wide_url.c_str(), &options, &info);
  }
  session.Close();
  if (!found) return {};
  GlobalText list{info.lpszProxy};
  GlobalText bypass{info.lpszProxyBypass};
  Choice choice;
  choice.decided = true;
  if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY) {
    choice.proxy = FromNamedProxy(list.Narrow(), bypass.Narrow(), url, host, port);
  }
  return choice;
}

Result<std::optional<ProxyServer>> ConfiguredProxyFor(const Context& ctx, const std::string& url,
                                                      const std::string& host, std::uint16_t port) {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG user{};
  if (WinHttpGetIEProxyConfigForCurrentUser(&user)) {
    GlobalText config_url{user.lpszAutoConfigUrl};
    GlobalText list{user.lpszProxy};
    GlobalText bypass{user.lpszProxyBypass};
    if (user.fAutoDetect || config_url.text != nullptr) {
      Choice automatic = Automatic(ctx, user.fAutoDetect, config_url.text, url, host, port);
      // Not the fixed settings in place of an answer that did not come in time.
      if (ctx.Done()) return Error::Wrap("automatic proxy configuration", ctx.Err());
      if (automatic.decided) return std::move(automatic.proxy);
    }
    return FromNamedProxy(list.Narrow(), bypass.Narrow(), url, host, port);
  }
  WINHTTP_PROXY_INFO machine{};
  if (!WinHttpGetDefaultProxyConfiguration(&machine)) return std::optional<ProxyServer>();
  GlobalText list{machine.lpszProxy};
  GlobalText bypass{machine.lpszProxyBypass};
  if (machine.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY) return std::optional<ProxyServer>();
  return FromNamedProxy(list.Narrow(), bypass.Narrow(), url, host, port);
}

}  // namespace

Result<std::optional<ProxyServer>> SystemProxyFor(const Context& ctx, const std::string& url,
                                                  const std::string& host, std::uint16_t port) {
  auto proxy = ConfiguredProxyFor(ctx, url, host, port);
  if (proxy.ok() && *proxy) AddStoredCredentials(**proxy);
  return proxy;
}

}  // namespace valdry::net::transport
