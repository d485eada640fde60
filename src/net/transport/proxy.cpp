#include "net/transport/proxy.h"

#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "common/text.h"

namespace valdry::net::transport {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> PercentDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size() || HexValue(text[i + 1]) < 0 || HexValue(text[i + 2]) < 0) {
      return Error("the user information holds a broken %-escape");
    }
    out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
    i += 2;
  }
  return out;
}

// Strips a trailing dot and lower-cases, so that "Proxy.Example." and "proxy.example" match.
std::string CanonicalHost(std::string_view host) {
  if (host.size() > 1 && host.back() == '.') host.remove_suffix(1);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return AsciiLower(host);
}

}  // namespace

std::string ProxyServer::Describe() const { return JoinHostPort(host, port); }

EnvLookup ProcessEnvironment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
  };
}

Result<ProxyServer> ParseProxyUrl(std::string_view url) {
  if (const auto separator = url.find("://"); separator != std::string_view::npos) {
    const std::string scheme = AsciiLower(url.substr(0, separator));
    if (scheme != "http") {
      return Error(fmt::format("proxies of the scheme {} are not supported (only http)", scheme));
    }
    url.remove_prefix(separator + 3);
  }
  url = url.substr(0, url.find('/'));  // "http://proxy:3128/" is common
  ProxyServer proxy;
  if (const auto at = url.rfind('@'); at != std::string_view::npos) {
    const std::string_view info = url.substr(0, at);
    const auto colon = info.find(':');
    auto user = PercentDecode(info.substr(0, colon));
    auto password = PercentDecode(colon == std::string_view::npos ? std::string_view()
                                                                  : info.substr(colon + 1));
    if (!user.ok()) return user.error();
    if (!password.ok()) return password.error();
    proxy.username = std::move(*user);
    proxy.password = std::move(*password);
    url.remove_prefix(at + 1);
  }
  std::string_view port;
  if (url.starts_with('[')) {
    const auto close = url.find(']');
    if (close == std::string_view::npos) return Error("the proxy's IPv6 address has no ']'");
    proxy.host = std::string(url.substr(1, close - 1));
    if (close + 1 < url.size()) {
      if (url[close + 1] != ':') return Error("unexpected text after the proxy's host");
      port = url.substr(close + 2);
    }
  } else {
    const auto colon = url.find(':');
    proxy.host = std::string(url.substr(0, colon));
    if (colon != std::string_view::npos) port = url.substr(colon + 1);
  }
  if (proxy.host.empty()) return Error("the proxy URL names no host");
  if (proxy.host.find_first_of(" \t\r\n") != std::string::npos) {
    return Error("the proxy's host holds a space or control character");
  }
  if (!port.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535) {
      return Error("the proxy's port must be a number from 1 to 65535");
    }
    proxy.port = static_cast<std::uint16_t>(value);
  }
  return proxy;
}

bool NoProxyMatches(std::string_view list, std::string_view host) {
  const std::string wanted = CanonicalHost(host);
  std::size_t pos = 0;
  while (pos < list.size()) {
    const auto end = list.find_first_of(", ", pos);
    std::string_view entry = list.substr(pos, end == std::string_view::npos ? end : end - pos);
    pos = end == std::string_view::npos ? list.size() : end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.front() == '.') entry.remove_prefix(1);
    const std::string name = CanonicalHost(entry);
    if (name.empty()) continue;
    if (wanted == name) return true;
    if (wanted.size() > name.size() && wanted.ends_with(name) &&
        wanted[wanted.size() - name.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

Result<std::optional<ProxyServer>> ProxyForTls(std::string_view host, const EnvLookup& env) {
  for (const char* no_proxy : {"no_proxy", "NO_PROXY"}) {
    if (auto list = env(no_proxy)) {
      if (NoProxyMatches(*list, host)) return std::optional<ProxyServer>();
      break;
    }
  }
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    auto url = env(name);
    if (!url) continue;
    auto proxy = ParseProxyUrl(*url);
    if (!proxy.ok()) return Error::Wrap(name, proxy.error());
    return std::optional<ProxyServer>(std::move(*proxy));
  }
  return std::optional<ProxyServer>();
}

std::string RedactProxyPasswords(std::string text, const EnvLookup& env) {
  for (const char* name :
       {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
    const auto url = env(name);
    if (!url) continue;
    std::string_view rest = *url;
    if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) {
      rest.remove_prefix(scheme + 3);
    }
    const auto at = rest.rfind('@');
    if (at == std::string_view::npos) continue;
    const auto colon = rest.substr(0, at).find(':');
    if (colon == std::string_view::npos) continue;
    const std::string raw(rest.substr(colon + 1, at - colon - 1));
    auto decoded = PercentDecode(raw);
    for (const std::string& secret : {raw, decoded.ok() ? *decoded : raw}) {
      if (secret.empty()) continue;
      for (auto pos = text.find(secret); pos != std::string::npos;
           pos = text.find(secret, pos + 3)) {
        text.replace(pos, secret.size(), "***");
      }
    }
  }
  return text;
}

std::string ProxyCredentialsAdvice(const ProxyServer& proxy) {
#ifdef _WIN32
  if (!proxy.username.empty()) {
    return fmt::format("it refused the user name and password stored for {}", proxy.Describe());
  }
  return fmt::format("store its user name and password with: cmdkey /generic:{} /user:NAME /pass",
                     proxy.Describe());
#else
  if (!proxy.username.empty()) return "it refused the user name and password of the proxy URL";
  return "give its user name and password in the proxy URL: http://NAME:PASSWORD@" +
         proxy.Describe();
#endif
}

std::string ConnectRefusal(const ProxyServer& proxy, std::string_view target,
                           const ResponseHead& answer) {
  std::string text =
      fmt::format("CONNECT to {} refused: {} {}", target, answer.status, answer.reason);
  if (answer.status == 407) text += " (" + ProxyCredentialsAdvice(proxy) + ")";
  return text;
}

std::string ConnectRequest(const ProxyServer& proxy, std::string_view host, std::uint16_t port) {
  const std::string target = JoinHostPort(host, port);
  std::string request = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", target);
  if (!proxy.username.empty()) {
    request +=
        "Proxy-Authorization: Basic " + Base64(proxy.username + ":" + proxy.password) + "\r\n";
  }
  request += "\r\n";
  return request;
}

}  // namespace valdry::net::transport
