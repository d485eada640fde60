// The device link's own actions about the device's registration, which the inbound delivery
// (delivery.h) runs in place of the registry's: the claim ("main.claimed") and the claim code
// ("main.short_code", shown on the console and, on a Raspberry Pi, as the Bluetooth name).
#include <thread>

#include <fmt/format.h>

#include "console/figlet.h"
#include "link/device_link_impl.h"

namespace valdry::link {

void DeviceLink::Impl::claimed(const Json& payload) {
  Json user = Json::object();
  if (auto it = payload.find("user"); it != payload.end() && it->is_object()) user = *it;
  const std::string first = StringMember(user, "first_name");
  const std::string last = StringMember(user, "last_name");
  deps.console(fmt::format("Claimed by {} {}\n", first, last));
  saveShortCode("");
  if (opts.on_claimed) opts.on_claimed(first, last);
}

void DeviceLink::Impl::shortCode(const Json& payload) {
  const std::string code = StringMember(payload, "short_code");
  saveShortCode(code);
  std::string text = "Claim device using following code...\n";
  for (const auto& line : console::Banner(code)) text += line + "\n";
  deps.console(text);
  if (opts.on_short_code) opts.on_short_code(code);
  if (deps.is_raspberry_pi()) setRpiBluetoothName(code);
}

// Puts the claim code into the Bluetooth adapter's name, so that a Raspberry Pi without a
// screen shows it to a phone nearby. Each command's outcome is ignored.
void DeviceLink::Impl::setRpiBluetoothName(const std::string& code) {
  deps.run_command({"bluetoothctl", "power", "on"});
  deps.run_command({"bluetoothctl", "discoverable", "on"});
  deps.run_command({"hciconfig", "hci0", "name", "ORVI: " + code});
  deps.run_command({"bluetoothctl", "power", "off"});
  std::this_thread::sleep_for(deps.timing.bluetooth_pause);
  deps.run_command({"bluetoothctl", "power", "on"});
  std::this_thread::sleep_for(deps.timing.bluetooth_pause);
  deps.run_command({"bluetoothctl", "discoverable", "on"});
}

}  // namespace valdry::link
