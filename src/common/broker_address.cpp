/*
 * Turns a broker URL into a BrokerAddress and back into text. ParseBrokerUrl settles the scheme
 * first, since it decides the default port and whether a path is allowed, then cuts the rest into
 * authority and path. ParseNodes walks the authority entry by entry, using SplitAuthority and
 * ParsePort on each, and the first failure ends the parse with its error. The first node lands in
 * host and port, the others in other_nodes; Nodes joins them again for FormatBrokerUrl.
 */
#include "common/broker_address.h"

#include <charconv>

#include <fmt/format.h>

#include "common/text.h"

namespace valdry {
namespace {

bool IsHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

// Accepts digits only, from the first character to the last: "1883x" fails because parsing stops
// before the x, and "65536" fits an unsigned but fails the range check, which must come before the
// narrowing cast.
Result<std::uint16_t> ParsePort(std::string_view text) {
  unsigned port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || port < 1 ||
      port > 65535) {
    return Error("the port must be a number from 1 to 65535");
  }
  return static_cast<std::uint16_t>(port);
}

// Splits "host[:port]" or "[v6]:port"; the port is empty when none is given.
Result<std::pair<std::string, std::string_view>> SplitAuthority(std::string_view authority) {
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return Error("the IPv6 address has no closing ']'");
    const std::string_view host = authority.substr(1, close - 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return Error("unexpected text after the host");
    // Checks the character set only, not the structure of the address.
    if (host.empty() || host.find_first_not_of("0123456789abcdefABCDEF:.") != host.npos) {
      return Error("the IPv6 address is not valid");
    }
    return std::pair{std::string(host), rest.empty() ? rest : rest.substr(1)};
  }
  // Splitting at the first colon means an IPv6 address needs brackets: "fd00::3" becomes host
  // "fd00" and port ":3", which ParsePort then refuses.
  const auto colon = authority.find(':');
  const std::string_view host = authority.substr(0, colon);
  const std::string_view port =
      colon == std::string_view::npos ? std::string_view() : authority.substr(colon + 1);
  for (char c : host) {
    if (!IsHostChar(c)) return Error("the host name holds a character it cannot hold");
  }
  // Tells "host:" from "host"; both leave the port view empty, but only the second may fall back
  // to the default.
  if (colon != std::string_view::npos && port.empty()) return Error("the port is empty");
  return std::pair{std::string(host), port};
}

// Reads the comma-separated "host[:port]" entries of a URL's authority.
Result<std::vector<BrokerNode>> ParseNodes(std::string_view authority, BrokerScheme scheme) {
  std::vector<BrokerNode> nodes;
  while (true) {
    const auto comma = authority.find(',');
    const std::string_view entry = authority.substr(0, comma);
    // Tested before the entry is parsed, so a 17th entry is refused even if it is malformed or
    // empty.
    if (nodes.size() == kMaxBrokerNodes) {
      return Error(fmt::format("a broker URL lists at most {} nodes", kMaxBrokerNodes));
    }
    auto split = SplitAuthority(entry);
    if (!split.ok()) return split.error();
    // An empty entry is an error wherever it stands: "a," fails at node 2 and ",a" at node 1. The
    // shorter message is kept for an authority with no comma at all.
    if (split->first.empty()) {
      return Error(nodes.empty() && comma == std::string_view::npos
                       ? "the URL names no host"
                       : fmt::format("node {} of the list names no host", nodes.size() + 1));
    }
    // Starts with the scheme's port, which an explicit one overwrites below.
    BrokerNode node{.host = std::move(split->first), .port = DefaultPort(scheme)};
    if (!split->second.empty()) {
      auto port = ParsePort(split->second);
      if (!port.ok()) return port.error();
      node.port = *port;
    }
    nodes.push_back(std::move(node));
    if (comma == std::string_view::npos) return nodes;
    // Drops the entry and its comma. After a trailing comma the view is empty, and the next pass
    // reports that as a missing host.
    authority.remove_prefix(comma + 1);
  }
}

}  // namespace

std::vector<BrokerNode> BrokerAddress::Nodes() const {
  std::vector<BrokerNode> nodes{{host, port}};
  nodes.insert(nodes.end(), other_nodes.begin(), other_nodes.end());
  return nodes;
}

BrokerAddress BrokerAddress::AtNode(const BrokerNode& node) const {
  // Copying the whole address first keeps the scheme and path, so a single node is reached the
  // same way as the list.
  BrokerAddress single = *this;
  single.host = node.host;
  single.port = node.port;
  single.other_nodes.clear();
  return single;
}

std::uint16_t DefaultPort(BrokerScheme scheme) {
  switch (scheme) {
    case BrokerScheme::kMqtt:
      return 1883;
    case BrokerScheme::kMqtts:
      return 8883;
    case BrokerScheme::kWss:
      return 443;
  }
  // Reached only by a value that is none of the enumerators.
  return 1883;
}

Result<BrokerAddress> ParseBrokerUrl(std::string_view url) {
  const auto separator = url.find("://");
  if (separator == std::string_view::npos) {
    return Error("not a URL: it must start with mqtt://, mqtts:// or wss://");
  }
  BrokerAddress address;
  const std::string scheme = AsciiLower(url.substr(0, separator));
  if (scheme == "mqtt") {
    address.scheme = BrokerScheme::kMqtt;
  } else if (scheme == "mqtts") {
    address.scheme = BrokerScheme::kMqtts;
  } else if (scheme == "wss") {
    address.scheme = BrokerScheme::kWss;
  } else {
    return Error(fmt::format("the scheme {} is not one of mqtt, mqtts, wss", Quote(scheme)));
  }
  std::string_view rest = url.substr(separator + 3);
  // Searched in everything after the scheme, so a '?' or '#' inside a wss path is refused as well.
  if (rest.find_first_of("?#") != std::string_view::npos) {
    return Error("a broker URL takes no query or fragment");
  }
  const auto path_start = rest.find('/');
  const std::string_view authority = rest.substr(0, path_start);
  const std::string_view path =
      path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
  // Must run before ParseNodes: "user:pw@host" would otherwise be split at the colon and reported
  // as a bad port. Only the authority is searched, so a wss path may contain '@'.
  if (authority.find('@') != std::string_view::npos) {
    return Error("a broker URL takes no user name or password (device initialisation gives them)");
  }
  auto nodes = ParseNodes(authority, address.scheme);
  if (!nodes.ok()) return nodes.error();
  // ParseNodes returns at least one node on success, so front() is valid here.
  address.host = std::move(nodes->front().host);
  address.port = nodes->front().port;
  address.other_nodes.assign(std::make_move_iterator(nodes->begin() + 1),
                             std::make_move_iterator(nodes->end()));
  if (address.scheme == BrokerScheme::kWss) {
    for (char c : path) {
      // Leaves 0x21 to 0x7e, so bytes outside ASCII are refused too.
      if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
        return Error("the path holds a space or control character");
      }
    }
    address.path = path.empty() ? "/" : std::string(path);
  } else if (!path.empty() && path != "/") {
    return Error(fmt::format("a {} URL takes no path", scheme));
  }
  return address;
}

std::string FormatBrokerUrl(const BrokerAddress& address) {
  const char* scheme = address.scheme == BrokerScheme::kMqtt    ? "mqtt"
                       : address.scheme == BrokerScheme::kMqtts ? "mqtts"
                                                                : "wss";
  std::string nodes;
  for (const BrokerNode& node : address.Nodes()) {
    if (!nodes.empty()) nodes += ',';
    nodes += JoinHostPort(node.host, node.port);
  }
  return fmt::format("{}://{}{}", scheme, nodes, address.path == "/" ? "" : address.path);
}

}  // namespace valdry
