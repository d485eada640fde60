/*
 * Picks a proxy out of a settings list and decides whether a host bypasses it, by string work
 * alone, with no I/O or shared state. Both readers split their list with AnyEntry: the proxy
 * reader's callback always returns false, so that it sees every entry before choosing, while the
 * bypass reader's ends the walk at the first match. HasPort then settles whether ":80" is added to
 * a proxy address, or whether a bypass pattern is held against "host:port" or the host alone.
 */
#include "net/transport/system_proxy.h"

#include <fmt/format.h>

#include "common/text.h"

namespace valdry::net::transport {
namespace {

bool EqualNoCase(std::string_view a, std::string_view b) { return AsciiLower(a) == AsciiLower(b); }

// '*' matches any text (also none); everything else itself, without regard to case.
bool Glob(std::string_view pattern_text, std::string_view text_as_given) {
  const std::string pattern = AsciiLower(pattern_text);
  const std::string text = AsciiLower(text_as_given);
  std::size_t p = 0;
  std::size_t t = 0;
  // The last '*' seen, and where the text after its match begins. On a mismatch that '*' takes one
  // more character and matching restarts behind it: "*.lan" on "a.b.lan" first tries the dot at 1,
  // fails at 'b', and succeeds from the dot at 3.
  std::size_t star = std::string::npos;
  std::size_t resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// Calls `visit` with each non-empty entry of a list separated by any of `separators`.
template <typename Visit>
bool AnyEntry(std::string_view list, std::string_view separators, Visit visit) {
  std::size_t pos = 0;
  while (pos < list.size()) {
    const auto end = list.find_first_of(separators, pos);
    const std::string_view entry =
        list.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? list.size() : end + 1;
    if (!entry.empty() && visit(entry)) return true;
  }
  return false;
}

// True when the address part of `entry` (after any "scheme://" and brackets) names a port.
bool HasPort(std::string_view address) {
  // A colon in "user:password@" must not count as the port's; the last '@' is taken, as a password
  // may hold one.
  if (const auto at = address.rfind('@'); at != std::string_view::npos) {
    address.remove_prefix(at + 1);
  }
  if (address.starts_with('[')) {
    const auto close = address.find(']');
    return close != std::string_view::npos && close + 1 < address.size();
  }
  // An IPv6 address without brackets has colons but no port.
  const auto colon = address.find(':');
  return colon != std::string_view::npos && address.find(':', colon + 1) == std::string_view::npos;
}

}  // namespace

Result<std::optional<ProxyServer>> ProxyFromList(std::string_view list, std::string_view scheme) {
  std::optional<std::string_view> for_scheme;
  std::optional<std::string_view> for_all;
  AnyEntry(list, "; \t\r\n", [&](std::string_view entry) {
    const auto equals = entry.find('=');
    if (equals == std::string_view::npos) {
      if (!for_all) for_all = entry;
    } else if (EqualNoCase(entry.substr(0, equals), scheme) && !for_scheme) {
      for_scheme = entry.substr(equals + 1);
    }
    return false;
  });
  // An empty entry for the scheme still wins: "https=;proxy:8080" gives https no proxy, not
  // proxy:8080.
  const std::optional<std::string_view> chosen = for_scheme ? for_scheme : for_all;
  if (!chosen || chosen->empty()) return std::optional<ProxyServer>();
  std::string_view address = *chosen;
  if (const auto separator = address.find("://"); separator != std::string_view::npos) {
    if (!EqualNoCase(address.substr(0, separator), "http")) {
      return Error(
          fmt::format("the proxy setting for {} names a proxy of another kind than http", scheme));
    }
    address.remove_prefix(separator + 3);
  }
  // The path goes before the port is added, so that "proxy/" becomes "proxy:80" and not
  // "proxy/:80".
  address = address.substr(0, address.find('/'));
  std::string url(address);
  if (!HasPort(address)) url += ":80";
  auto proxy = ParseProxyUrl(url);
  if (!proxy.ok())
    return Error::Wrap(fmt::format("the proxy setting for {}", scheme), proxy.error());
  return std::optional<ProxyServer>(std::move(*proxy));
}

bool BypassListMatches(std::string_view list, std::string_view host, std::uint16_t port) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    // Entries lose their brackets below too, so "[::1]" and "::1" match either way round.
    host = host.substr(1, host.size() - 2);
  }
  const bool v6 = host.find(':') != std::string_view::npos;
  const std::string with_port = JoinHostPort(host, port);
  return AnyEntry(list, "; ,\t\r\n", [&](std::string_view entry) {
    if (EqualNoCase(entry, "<local>")) {
      // An IPv6 address such as "::1" has no dot either, and would pass for a local name.
      return !v6 && host.find('.') == std::string_view::npos;
    }
    if (const auto separator = entry.find("://"); separator != std::string_view::npos) {
      entry.remove_prefix(separator + 3);
    }
    if (entry.empty()) return false;
    // "*.lan:8883" matches a.lan at port 8883 only, "*.lan" at every port.
    if (HasPort(entry)) return Glob(entry, with_port);
    if (entry.size() > 2 && entry.front() == '[' && entry.back() == ']') {
      entry = entry.substr(1, entry.size() - 2);
    }
    return Glob(entry, host);
  });
}

}  // namespace valdry::net::transport
