// Where the MQTT broker is and how to reach it, as the broker URL setting names it:
// mqtt://host[:1883] (plain TCP), mqtts://host[:8883] (TLS), wss://host[:443][/path]
// (WebSocket over TLS). The nodes of a broker cluster may be listed, separated by commas,
// all reached the same way: mqtt://10.0.0.1:1883,10.0.0.2:1883,[fd00::3]:1883.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace valdry {

enum class BrokerScheme { kMqtt, kMqtts, kWss };

// One host:port entry of a broker URL.
struct BrokerNode {
  std::string host;  // a name, an IPv4 address or an IPv6 address (no brackets)
  std::uint16_t port = 0;

  bool operator==(const BrokerNode&) const = default;
};

// A URL lists at most this many nodes.
inline constexpr std::size_t kMaxBrokerNodes = 16;

struct BrokerAddress {
  BrokerScheme scheme = BrokerScheme::kMqtt;
  std::string host = "127.0.0.1";  // the first node: a name, an IPv4 or IPv6 address
  std::uint16_t port = 1883;
  std::string path;  // wss: the request target, "/" when the URL names none; else empty
  // The nodes the URL lists after the first, in its order; empty for a single broker.
  std::vector<BrokerNode> other_nodes;

  bool UsesTls() const { return scheme != BrokerScheme::kMqtt; }
  // Every node, the first one first.
  std::vector<BrokerNode> Nodes() const;
  // This address with `node` as its only node.
  BrokerAddress AtNode(const BrokerNode& node) const;
  bool operator==(const BrokerAddress&) const = default;
};

// The port a scheme's URL means when it names none: 1883, 8883, 443.
std::uint16_t DefaultPort(BrokerScheme scheme);

// Reads a broker URL. The scheme is one of mqtt, mqtts, wss (any case); each listed node needs
// a host (its port defaults to the scheme's); user info, a query or a fragment are refused (the
// broker's credentials come from device initialisation), and so is a path for mqtt and mqtts.
// The error says what is wrong without repeating the URL.
Result<BrokerAddress> ParseBrokerUrl(std::string_view url);

// The URL form of `address` for logs and errors: "mqtts://broker.example:8883", with every
// node for a cluster: "mqtt://10.0.0.1:1883,10.0.0.2:1883".
std::string FormatBrokerUrl(const BrokerAddress& address);

}  // namespace valdry
