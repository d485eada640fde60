#include "applog/log.h"
#include "common/process.h"
#include "link/device_link_internal.h"
#include "printers/list.h"
#include "sysinfo/sysinfo.h"

namespace valdry::link {

Dependencies DefaultDependencies() {
  Dependencies deps;
  deps.new_broker_link = NewBrokerLink;
  deps.http = net::http::SharedClient();
  // The first refresh goes out before the long-lived connection and carries the printer list;
  // where CUPS can be asked directly the listing loads no library (printers/cups_ipp_linux.h).
  deps.list_printers = [] { return printers::List(); };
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
