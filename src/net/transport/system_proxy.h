// The proxy that the user's system settings name for a URL. On Windows these are the
// Internet settings that browsers use (automatic detection, a PAC script, a fixed proxy with
// its bypass list); the HTTPS client, the WebSocket link and the TLS link's CONNECT tunnel
// all take their proxy from SystemProxyFor, so that every connection leaves the same way.
// The list readers are portable (and tested on every platform); the lookup is Windows only.
// Threads: any (no shared state). SystemProxyFor blocks while a PAC script is fetched and run,
// until its Context ends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "net/transport/proxy.h"

namespace valdry::net::transport {

// The proxy for `scheme` ("https", "http") in a proxy list of the Windows settings:
// entries separated by ';' or spaces, each "[scheme=][http://]host[:port]"; an entry for the
// scheme wins over one without a scheme, the first of each kind counts, "socks=" and other
// schemes' entries are skipped. A port defaults to 80, as WinHTTP's does. Nothing when no
// entry applies; an error (never repeating the entry) when the applicable one is not a
// proxy address.
Result<std::optional<ProxyServer>> ProxyFromList(std::string_view list, std::string_view scheme);

// True when the bypass list `list` (entries separated by ';', ',' or spaces) names `host`:
// "<local>" matches names without a dot; other entries are patterns where '*' stands for any
// text, matched without regard to case against the host, or against "host:port" when the
// entry has a port; a "scheme://" before an entry is ignored.
bool BypassListMatches(std::string_view list, std::string_view host, std::uint16_t port);

#ifdef _WIN32
// The proxy for `url` (http[s]://host:port/..., its host and port given apart as well) that
// the user's settings name, nothing for a
// direct connection: an automatic configuration (detection, PAC URL) when the settings ask
// for one and it answers, else the fixed proxy unless its bypass list names the host; with
// no user settings, the machine's WinHTTP setting (netsh winhttp). The proxy comes with the
// user name and password stored for it (proxy_credentials_windows.h), if any. The end of
// `ctx` ends an automatic configuration in progress (its WinHTTP session is closed, from a
// thread of a ContextWatch) and is the error: "automatic proxy configuration: context ...".
Result<std::optional<ProxyServer>> SystemProxyFor(const Context& ctx, const std::string& url,
                                                  const std::string& host, std::uint16_t port);
#endif

}  // namespace valdry::net::transport
