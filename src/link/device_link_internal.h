// The collaborators and timings of a DeviceLink that unit tests replace: the broker link factory,
// the HTTP client, the printer listing, the Raspberry Pi probe and commands, the console, the
// credential file's writer, and the delays of the run loop and watchdog. The program uses the
// defaults.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "link/broker_link.h"
#include "link/device_link.h"
#include "net/http/client.h"

namespace valdry::link {

struct Timing {
  std::chrono::milliseconds first_delay{5'000};      // first back-off wait, doubled after each
  std::chrono::milliseconds doubling_limit{60'000};  // the delay stops doubling at this or more
  std::chrono::milliseconds watchdog_tick{5'000};
  std::chrono::milliseconds stall_limit{25'000};  // stopped this long: forced reconnect
  std::chrono::milliseconds forced_connect_wait{10'000};
  std::chrono::milliseconds publish_connect_wait{10'000};
  std::chrono::milliseconds publish_wait{10'000};
  std::chrono::milliseconds bluetooth_pause{1'000};
};

struct Dependencies {
  BrokerLinkFactory new_broker_link;
  std::shared_ptr<net::http::Client> http;
  // The local printer names, sorted and without repeats.
  std::function<std::vector<std::string>()> list_printers;
  std::function<bool()> is_raspberry_pi;
  // Runs a program with separate arguments, waits for it and ignores its outcome.
  std::function<void(const std::vector<std::string>& argv)> run_command;
  // The run loop's back-off wait: `delay`, or less when `ctx` ends (then its error).
  std::function<Result<void>(const Context& ctx, std::chrono::milliseconds delay)> sleep;
  // Writes console text (claim lines, the banner) to standard output.
  std::function<void(std::string_view text)> console;
  // Writes the credentials record to the credential file of `app_name`.
  std::function<Result<void>(const config::Store& store, std::string_view app_name)> save_store =
      [](const config::Store& store, std::string_view app_name) { return store.Save(app_name); };
  Timing timing;
};

// The program's collaborators.
Dependencies DefaultDependencies();

}  // namespace valdry::link
