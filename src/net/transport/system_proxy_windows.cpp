// The user's proxy settings through WinHTTP: WinHttpGetIEProxyConfigForCurrentUser for what
// the user set, WinHttpGetProxyForUrl when that asks for automatic configuration,
// WinHttpGetDefaultProxyConfiguration (netsh winhttp) when the user set nothing.
#include <windows.h>
// windows.h first: winhttp.h uses its types.
#include <winhttp.h>

#include <algorithm>

#include <fmt/format.h>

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

// What a PAC script (found by detection, or at `config_url`) says for `url`; undecided
// when there is none or it fails, as browsers then fall back to the fixed settings.
Choice Automatic(bool detect, LPCWSTR config_url, const std::string& url, const std::string& host,
                 std::uint16_t port) {
  HINTERNET session = WinHttpOpen(L"valdry", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                  WINHTTP_NO_PROXY_BYPASS, 0);
  if (session == nullptr) return {};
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
  const BOOL found = WinHttpGetProxyForUrl(session, wide_url.c_str(), &options, &info);
  WinHttpCloseHandle(session);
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

Result<std::optional<ProxyServer>> ConfiguredProxyFor(const std::string& url,
                                                      const std::string& host, std::uint16_t port) {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG user{};
  if (WinHttpGetIEProxyConfigForCurrentUser(&user)) {
    GlobalText config_url{user.lpszAutoConfigUrl};
    GlobalText list{user.lpszProxy};
    GlobalText bypass{user.lpszProxyBypass};
    if (user.fAutoDetect || config_url.text != nullptr) {
      Choice automatic = Automatic(user.fAutoDetect, config_url.text, url, host, port);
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

Result<std::optional<ProxyServer>> SystemProxyFor(const std::string& url, const std::string& host,
                                                  std::uint16_t port) {
  auto proxy = ConfiguredProxyFor(url, host, port);
  if (proxy.ok() && *proxy) AddStoredCredentials(**proxy);
  return proxy;
}

}  // namespace valdry::net::transport
