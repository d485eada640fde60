#include "common/settings.h"

#include <charconv>
#include <cstdlib>

namespace valdry {
namespace {

std::string EnvOr(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

std::uint16_t PortOr(const char* name, std::uint16_t fallback) {
  const std::string text = EnvOr(name, "");
  unsigned port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port == 0 || port > 65535) {
    return fallback;
  }
  return static_cast<std::uint16_t>(port);
}

}  // namespace

Settings ReadSettings() {
  return Settings{
      .broker_host = EnvOr("VALDRY_BROKER_HOST", VALDRY_DEFAULT_BROKER_HOST),
      .broker_port = PortOr("VALDRY_BROKER_PORT", VALDRY_DEFAULT_BROKER_PORT),
      .init_host = EnvOr("VALDRY_INIT_HOST", VALDRY_DEFAULT_INIT_HOST),
      .update_host = EnvOr("VALDRY_UPDATE_HOST", VALDRY_DEFAULT_UPDATE_HOST),
      .ca_file = EnvOr("VALDRY_CA_FILE", ""),
      .instance_id = EnvOr("VALDRY_INSTANCE_ID", VALDRY_DEFAULT_INSTANCE_ID),
      .headless = EnvOr("VALDRY_HEADLESS", "") == "1",
  };
}

const Settings& GetSettings() {
  static const Settings settings = ReadSettings();
  return settings;
}

}  // namespace valdry
