// Inbound messages: decoding, the handled-message journal (journal.h has the rule), the two
// built-in actions about the device's registration, and the dispatch of every other action to
// the registry.
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "applog/log.h"
#include "common/text.h"
#include "config/config.h"
#include "console/figlet.h"
#include "link/device_link_impl.h"

namespace valdry::link {

void DeviceLink::Impl::openJournal() {
  auto path = config::PathBeside(opts.app_name, kJournalFile);
  if (!path.ok()) {
    // Without a file every message runs on each delivery, as it would without a journal.
    applog::Warn("handled-message journal kept in memory only", {{"err", path.error()}});
  }
  journal_ = Journal::Open(path.ok() ? *path : std::string());
}

// Every message is acknowledged once this returns (the session does it). A QoS 1/2 message is
// recorded in the journal before that, and a redelivery of a recorded one is not run again.
void DeviceLink::Impl::onMessage(const net::mqtt::Message& message) {
  if (opts.logs) applog::Info("received", {{"payload", message.payload}});
  auto decoded = DecodeEnvelope(message.payload);
  if (!decoded.ok()) {
    applog::Error("invalid payload", {{"err", decoded.error()}});
    return;  // handled: the message is acknowledged and dropped
  }
  const std::optional<Digest> digest = journalDigest(message);
  if (digest) {
    if (message.duplicate && journal_->Contains(message.packet_id, *digest)) {
      applog::Info("message already handled", {{"action", decoded->action}});
      return;
    }
    // Whatever this message could be taken for after a kill during its run goes first: the
    // entry of an exchange the broker finished under this identifier, and that of an
    // identical message whose acknowledgement is not confirmed yet (this one could come back
    // under its identifier from a broker that numbers afresh on each connection).
    if (auto forgotten = journal_->ForgetClashing(message.packet_id, *digest); !forgotten.ok()) {
      applog::Warn("handled-message journal not written", {{"err", forgotten.error()}});
    }
  }
  handleAction(decoded->action, decoded->payload);
  if (!digest) return;
  if (auto recorded = journal_->Record(message.packet_id, *digest); !recorded.ok()) {
    applog::Warn("handled-message journal not written", {{"err", recorded.error()}});
    return;
  }
  pauseBeforeAcknowledgement();
}

// The broker has these acknowledgements, so it will not send their messages again: their
// entries go, and cannot be taken for another message later.
void DeviceLink::Impl::onAcknowledgementsConfirmed(const std::vector<std::uint16_t>& packet_ids,
                                                   bool all) {
  if (!journal_) return;
  auto forgotten = all ? journal_->Clear() : journal_->Forget(packet_ids);
  if (!forgotten.ok()) {
    applog::Warn("handled-message journal not written", {{"err", forgotten.error()}});
  }
}

std::optional<Digest> DeviceLink::Impl::journalDigest(const net::mqtt::Message& message) const {
  if (message.qos == 0 || !journal_) return std::nullopt;
  auto digest = MessageDigest(message.topic, message.payload);
  if (!digest.ok()) {
    applog::Warn("message digest failed", {{"err", digest.error()}});
    return std::nullopt;
  }
  return *digest;
}

// Test builds with VALDRY_TEST_PAUSE_BEFORE_ACK=1 stop here for a minute, after the journal
// was written and before the session acknowledges, so that a test can kill the agent there.
void DeviceLink::Impl::pauseBeforeAcknowledgement() const {
#ifdef VALDRY_TEST_HOOKS
  if (const char* value = std::getenv("VALDRY_TEST_PAUSE_BEFORE_ACK"); value && *value == '1') {
    applog::Info("paused before acknowledgement");
    std::this_thread::sleep_for(std::chrono::minutes(1));
  }
#endif
}

void DeviceLink::Impl::handleAction(const std::string& name, const Json& payload) {
  applog::Info("action", {{"name", name}});
  if (name == kClaimedAction) return claimed(payload);
  if (name == kShortCodeAction) return shortCode(payload);

  const auto action = registry.Get(name);
  if (!action) {
    applog::Warn("no handler", {{"action", name}});
    return;
  }
  const std::string action_name = action->Name();
  applog::Info("action start", {{"action", action_name}});
  const auto started = std::chrono::steady_clock::now();
  // Actions get a context that never ends: they bound their own waiting.
  // Cleared also when the action throws: the session catches it and acknowledges the message.
  struct Running {
    DeviceLink::Impl& impl;
    explicit Running(DeviceLink::Impl& i) : impl(i) { impl.setActionRunning(true); }
    ~Running() { impl.setActionRunning(false); }
  };
  std::optional<Running> running(std::in_place, *this);
  auto result = action->Execute(Context(), payload);
  running.reset();
  const std::string took = FormatMillis(std::chrono::steady_clock::now() - started);
  if (!result.ok()) {
    applog::Error("action failed",
                  {{"action", action_name}, {"err", result.error()}, {"took", took}});
  } else {
    applog::Info("action ok", {{"action", action_name}, {"took", took}});
  }
}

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
