// Where the MQTT broker is and how to reach it, as the broker URL setting names it:
// mqtt://host[:1883] (plain TCP), mqtts://host[:8883] (TLS), wss://host[:443][/path]
// (WebSocket over TLS).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace valdry {

enum class BrokerScheme { kMqtt, kMqtts, kWss };

struct BrokerAddress {
  BrokerScheme scheme = BrokerScheme::kMqtt;
  std::string host = "127.0.0.1";  // a name, an IPv4 address or an IPv6 address (no brackets)
  std::uint16_t port = 1883;
  std::string path;  // wss: the request target, "/" when the URL names none; else empty

  bool UsesTls() const { return scheme != BrokerScheme::kMqtt; }
  bool operator==(const BrokerAddress&) const = default;
};

// The port a scheme's URL means when it names none: 1883, 8883, 443.
std::uint16_t DefaultPort(BrokerScheme scheme);

// Reads a broker URL. The scheme is one of mqtt, mqtts, wss (any case); the host is required;
// user info, a query or a fragment are refused (the broker's credentials come from device
// initialisation), and so is a path for mqtt and mqtts. The error says what is wrong without
// repeating the URL.
Result<BrokerAddress> ParseBrokerUrl(std::string_view url);

// The URL form of `address` for logs and errors: "mqtts://broker.example:8883".
std::string FormatBrokerUrl(const BrokerAddress& address);

}  // namespace valdry
