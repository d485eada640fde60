// Proxy credentials from the Windows Credential Manager, and the answer to a WinHTTP
// request's 407.
#include "net/transport/proxy_credentials_windows.h"

#include <wincred.h>

#include <array>
#include <string>

#include <fmt/format.h>

#include "common/win_text_windows.h"
#include "net/transport/winhttp_error_windows.h"

namespace valdry::net::transport {
namespace {

// Reads the credential stored under `target` into `proxy`; false when there is none (or it
// names no user).
bool ReadGeneric(const std::wstring& target, ProxyServer& proxy) {
  PCREDENTIALW credential = nullptr;
  if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &credential)) return false;
  // cmdkey and the Credential Manager store the password as UTF-16 without a terminator.
  const auto* blob = reinterpret_cast<const wchar_t*>(credential->CredentialBlob);
  const std::wstring password(blob, credential->CredentialBlobSize / sizeof(wchar_t));
  const bool usable = credential->UserName != nullptr && *credential->UserName != L'\0';
  if (usable) {
    proxy.username = win::Narrow(credential->UserName);
    proxy.password = win::Narrow(password);
  }
  SecureZeroMemory(credential->CredentialBlob, credential->CredentialBlobSize);
  CredFree(credential);
  return usable;
}

// The strongest scheme of `offered`: integrated ones first, as browsers choose.
DWORD Strongest(DWORD offered) {
  constexpr std::array kOrder = {WINHTTP_AUTH_SCHEME_NEGOTIATE, WINHTTP_AUTH_SCHEME_NTLM,
                                 WINHTTP_AUTH_SCHEME_DIGEST, WINHTTP_AUTH_SCHEME_BASIC};
  for (const DWORD scheme : kOrder) {
    if ((offered & scheme) != 0) return scheme;
  }
  return 0;
}

}  // namespace

void AddStoredCredentials(ProxyServer& proxy) {
  if (ReadGeneric(win::Widen(proxy.Describe()), proxy)) return;
  ReadGeneric(win::Widen(proxy.host), proxy);
}

Result<void> AnswerProxyChallenge(HINTERNET request, const ProxyServer& proxy, int answered) {
  const std::string where = "proxy " + proxy.Describe();
  const bool stored = !proxy.username.empty();
  if (answered > 0) {
    return Error(fmt::format(
        "{}: 407 Proxy Authentication Required again: {}", where,
        stored ? ProxyCredentialsAdvice(proxy) : "it refused the signed-in user's logon"));
  }
  DWORD offered = 0;
  DWORD first = 0;
  DWORD target = 0;
  if (!WinHttpQueryAuthSchemes(request, &offered, &first, &target)) {
    return Error(fmt::format("{}: 407 Proxy Authentication Required, with no scheme: {}", where,
                             WinHttpErrorText(GetLastError())));
  }
  // With a stored credential, the strongest scheme takes it (NTLM and Negotiate as well, for a
  // machine outside the proxy's domain); without, only the integrated schemes can answer, with
  // the signed-in user's logon (no user name given).
  const DWORD scheme = Strongest(
      stored ? offered : offered & (WINHTTP_AUTH_SCHEME_NEGOTIATE | WINHTTP_AUTH_SCHEME_NTLM));
  if (scheme == 0) {
    return Error(fmt::format("{}: 407 Proxy Authentication Required ({})", where,
                             ProxyCredentialsAdvice(proxy)));
  }
  const std::wstring user = win::Widen(proxy.username);
  std::wstring password = win::Widen(proxy.password);
  const BOOL set = WinHttpSetCredentials(request, WINHTTP_AUTH_TARGET_PROXY, scheme,
                                         stored ? user.c_str() : nullptr,
                                         stored ? password.c_str() : nullptr, nullptr);
  SecureZeroMemory(password.data(), password.size() * sizeof(wchar_t));
  if (!set) {
    return Error(fmt::format("{}: set the proxy's credentials: {}", where,
                             WinHttpErrorText(GetLastError())));
  }
  return Ok();
}

}  // namespace valdry::net::transport
