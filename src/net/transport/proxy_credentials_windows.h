// Proxy authentication on Windows. A proxy that wants integrated authentication (Negotiate,
// NTLM) gets the signed-in user's own logon, as browsers give it; one that wants a user name
// and password (Basic) gets the credential the user stored for it in the Windows Credential
// Manager, a generic credential named after the proxy:
//   cmdkey /generic:proxy.example:8080 /user:NAME /pass
// ("host:port" first, then the bare host). The WinHTTP connections (HTTPS requests, wss)
// answer the proxy's 407; the tunnels we open ourselves (mqtts, the certificate pre-check) send
// the stored credential with their CONNECT.
// Windows builds only. Threads: any.
#pragma once

#include <windows.h>
// windows.h first: winhttp.h uses its types.
#include <winhttp.h>

#include "common/error.h"
#include "net/transport/proxy.h"

namespace valdry::net::transport {

// Rounds of one WinHTTP request that may meet a proxy's challenges: the first, the answers
// to 407s, and the resends WinHTTP asks for in the middle of an authentication exchange.
inline constexpr int kMaxProxyAuthRounds = 6;

// Fills `proxy`'s user name and password from the credential stored for it; leaves them empty
// when none is stored or it cannot be read.
void AddStoredCredentials(ProxyServer& proxy);

// Answers the 407 that `request` received from `proxy` (`answered` times before): sets the
// credentials for the scheme the proxy offers, so that the caller sends the request again.
// An error naming the proxy and what it wants when there is nothing (more) to answer with.
Result<void> AnswerProxyChallenge(HINTERNET request, const ProxyServer& proxy, int answered);

}  // namespace valdry::net::transport
