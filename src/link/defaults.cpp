#include "applog/log.h"
#include "common/process.h"
#include "link/device_link_internal.h"
#include "printers/list.h"
#include "sysinfo/sysinfo.h"

namespace valdry::link {
namespace {

// How old the listing made at start may be when the first refresh takes it: a start with
// stored credentials refreshes within milliseconds; one that waited longer (a registration
// retried) lists again.
constexpr std::chrono::seconds kEarlyListingFresh{10};

}  // namespace

Dependencies DefaultDependencies() {
  Dependencies deps;
  deps.new_broker_link = NewBrokerLink;
  deps.http = net::http::SharedClient();
  // The first refresh goes out before the long-lived connection and carries the printer list:
  // the listing starts now, beside the rest of the start (it gains little on Linux, where the
  // loading of libcups holds up every thread start meanwhile: docs/notes/lazy-libraries.md).
  auto ahead =
      std::make_shared<printers::ListAhead>([] { return printers::List(); }, kEarlyListingFresh);
  deps.list_printers = [ahead] { return ahead->Take(); };
  deps.is_raspberry_pi = [] { return sysinfo::IsRaspberryPi(); };
  deps.run_command = [](const std::vector<std::string>& argv) {
    process::Command command{.program = argv.at(0), .args = {argv.begin() + 1, argv.end()}};
    (void)process::Run(Context(), command);  // the outcome does not matter to the caller
  };
  deps.sleep = [](const Context& ctx, std::chrono::milliseconds delay) { return ctx.Sleep(delay); };
  deps.console = applog::WriteConsole;
  return deps;
}

}  // namespace valdry::link
