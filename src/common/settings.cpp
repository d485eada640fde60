/*
 * Turns an ordered list of sources into one Settings value. For a given name the sources are asked
 * in turn and the first usable text wins, with the built-in default last; a strict source that
 * fails or holds an invalid text stops the search with an error. The port and the headless switch
 * are checked as text first and converted afterwards. GetSettings keeps one result for the
 * process, while ReadSettings resolves afresh on each call.
 */
#include "common/settings.h"

#include <charconv>
#include <cstdlib>

namespace valdry {
namespace {

// A setting's text as read and what it must be.
struct Spec {
  const char* name;
  enum class Kind { kText, kPort, kSwitch } kind = Kind::kText;
};

// from_chars accepts no sign or leading space for an unsigned, and the end check refuses a tail:
// "1883x" stops at the x. "70000" parses whole but fails the range.
bool IsPort(std::string_view text) {
  unsigned port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  return ec == std::errc() && end == text.data() + text.size() && port >= 1 && port <= 65535;
}

bool Valid(const Spec& spec, std::string_view text) {
  switch (spec.kind) {
    case Spec::Kind::kPort:
      return IsPort(text);
    case Spec::Kind::kSwitch:
      return text == "0" || text == "1";
    case Spec::Kind::kText:
      return true;
  }
  return true;
}

// Meant for ports and switches only: Valid accepts every kText value, so none reaches the error
// text.
std::string_view WhatItMustBe(const Spec& spec) {
  return spec.kind == Spec::Kind::kPort ? "a port number from 1 to 65535" : "0 or 1";
}

// The first valid text the sources set for `spec`, or `fallback`.
Result<std::string> Resolve(const std::vector<SettingSource>& sources, const Spec& spec,
                            std::string fallback) {
  for (const SettingSource& source : sources) {
    auto found = source.lookup(spec.name);
    if (!found.ok()) {
      if (!source.strict) continue;
      return Error(source.where + " " + spec.name + ": " + found.error().Text());
    }
    if (!*found) continue;
    if (Valid(spec, **found)) return std::move(**found);
    // A port of "abc" from a source that is not strict passes this test and the next, so the loop
    // goes on to the following source.
    if (source.strict) {
      return Error(source.where + " " + spec.name + ": \"" + **found + "\" is not " +
                   std::string(WhatItMustBe(spec)));
    }
    // The environment's headless switch has always meant "1" or not: anything else is off.
    if (spec.kind == Spec::Kind::kSwitch) return std::string("0");
  }
  return fallback;
}

// Ignores the parse result, so the text must have passed IsPort or be the built-in default; a port
// in that range fits in 16 bits.
std::uint16_t PortOf(const std::string& text) {
  unsigned port = 0;
  std::from_chars(text.data(), text.data() + text.size(), port);
  return static_cast<std::uint16_t>(port);
}

Result<std::optional<std::string>> FromEnvironment(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise, hence the copy.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || *value == '\0') return std::optional<std::string>();
  return std::optional<std::string>(value);
}

// The broker: the first URL a source sets (an error when it cannot be read, whichever the
// source: a broker that is not the one meant must not be dialled), else host and port.
Result<BrokerAddress> ResolveBroker(const std::vector<SettingSource>& sources) {
  constexpr const char* kUrl = "VALDRY_BROKER_URL";
  for (const SettingSource& source : sources) {
    auto found = source.lookup(kUrl);
    if (!found.ok()) {
      if (!source.strict) continue;
      return Error(source.where + " " + kUrl + ": " + found.error().Text());
    }
    if (!*found) continue;
    auto address = ParseBrokerUrl(**found);
    if (!address.ok()) return Error(source.where + " " + kUrl + ": " + address.error().Text());
    return address;
  }
  // Host and port are resolved separately, so the host may come from one source and the port from
  // another.
  auto host = Resolve(sources, {"VALDRY_BROKER_HOST"}, VALDRY_DEFAULT_BROKER_HOST);
  auto port = Resolve(sources, {"VALDRY_BROKER_PORT", Spec::Kind::kPort},
                      std::to_string(VALDRY_DEFAULT_BROKER_PORT));
  if (!host.ok()) return host.error();
  if (!port.ok()) return port.error();
  return BrokerAddress{.scheme = BrokerScheme::kMqtt, .host = *host, .port = PortOf(*port)};
}

}  // namespace

Result<Settings> ResolveSettings(const std::vector<SettingSource>& sources) {
  using Kind = Spec::Kind;
  auto broker = ResolveBroker(sources);
  if (!broker.ok()) return broker.error();
  auto init_host = Resolve(sources, {"VALDRY_INIT_HOST"}, VALDRY_DEFAULT_INIT_HOST);
  auto update_host = Resolve(sources, {"VALDRY_UPDATE_HOST"}, VALDRY_DEFAULT_UPDATE_HOST);
  auto ca_file = Resolve(sources, {"VALDRY_CA_FILE"}, "");
  auto instance_id = Resolve(sources, {"VALDRY_INSTANCE_ID"}, VALDRY_DEFAULT_INSTANCE_ID);
  auto headless = Resolve(sources, {"VALDRY_HEADLESS", Kind::kSwitch}, "0");
  // The first failure in this order is the one reported. The results may be dereferenced below
  // only because this loop has passed them all.
  for (const Result<std::string>* each :
       {&init_host, &update_host, &ca_file, &instance_id, &headless}) {
    if (!each->ok()) return each->error();
  }
  return Settings{
      .broker = std::move(*broker),
      .init_host = std::move(*init_host),
      .update_host = std::move(*update_host),
      .ca_file = std::move(*ca_file),
      .instance_id = std::move(*instance_id),
      .headless = *headless == "1",
  };
}

SettingSource EnvironmentSource() { return SettingSource{"environment", FromEnvironment}; }

Result<Settings> ReadSettings() { return ResolveSettings(ProcessSettingSources()); }

const Settings& GetSettings() {
  // A function-local static is initialised once, even when threads race to the first call; later
  // changes to the environment or the policies are not seen.
  static const Settings settings = [] {
    if (auto read = ReadSettings(); read.ok()) return *read;
    // A policy in error: the environment and the defaults (start-up reports the error).
    return *ResolveSettings({EnvironmentSource()});
  }();
  return settings;
}

}  // namespace valdry
