// HTTP proxies for the broker's TLS connections: which proxy the environment names for a
// host (the variables and rules curl uses for https URLs, so that the HTTPS requests and the
// broker link take the same way out), and the CONNECT exchange that opens a tunnel.
// Threads: any (pure functions).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "net/transport/http_head.h"

namespace valdry::net::transport {

struct ProxyServer {
  std::string host;
  std::uint16_t port = 1080;
  std::string username;  // Basic authentication when not empty; never logged
  std::string password;

  // "host:port", for logs and errors (never the credentials).
  std::string Describe() const;
};

// Looks a variable up; nothing when it is unset or empty.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process's environment.
EnvLookup ProcessEnvironment();

// Reads a proxy URL as curl does: "[http://][user[:password]@]host[:port]", the port 1080
// when none is given, user and password percent-decoded. Other schemes (https, socks) are
// refused. Errors never repeat the URL (it may hold a password).
Result<ProxyServer> ParseProxyUrl(std::string_view url);

// The proxy for a TLS connection to `host`: https_proxy, HTTPS_PROXY, all_proxy, ALL_PROXY,
// the first that is set, unless no_proxy (or NO_PROXY) names the host. Nothing when none
// applies; an error naming the variable when its value is not a proxy URL.
Result<std::optional<ProxyServer>> ProxyForTls(std::string_view host, const EnvLookup& env);

// True when the no_proxy list `list` ("*", or names and addresses separated by commas or
// spaces; a name also matches its subdomains, a leading dot is ignored) names `host`.
bool NoProxyMatches(std::string_view list, std::string_view host);

// `text` with every proxy password the environment's proxy variables carry replaced by
// "***": a library's error may quote a proxy URL whole ("Unsupported proxy scheme for
// 'socks9://user:password@host'").
std::string RedactProxyPasswords(std::string text, const EnvLookup& env);

// What to do about a proxy that asks for a user name and password (407): where this platform
// takes them from, or that the proxy refused the ones it was given. Names the proxy, never a
// credential.
std::string ProxyCredentialsAdvice(const ProxyServer& proxy);

// The text of a proxy's refusal of a tunnel to `target` ("host:port"): "CONNECT to
// broker:8883 refused: 403 Forbidden", with the advice above when it wants credentials.
std::string ConnectRefusal(const ProxyServer& proxy, std::string_view target,
                           const ResponseHead& answer);

// The CONNECT request that asks `proxy` for a tunnel to host:port.
std::string ConnectRequest(const ProxyServer& proxy, std::string_view host, std::uint16_t port);

}  // namespace valdry::net::transport
