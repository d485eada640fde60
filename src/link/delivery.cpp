// The path of an inbound message: envelope, journal, action, journal entry (delivery.h).
#include "link/delivery.h"

#include <chrono>
#include <cstdlib>
#include <thread>
#include <utility>

#include "applog/log.h"
#include "common/context.h"
#include "common/text.h"
#include "config/config.h"
#include "link/envelope.h"

namespace valdry::link {

InboundDelivery::InboundDelivery(Options options)
    : opts_(std::move(options)), registry_(opts_.actions) {}

void InboundDelivery::OpenJournal() {
  auto path = config::PathBeside(opts_.app_name, kJournalFile);
  if (!path.ok()) {
    // Without a file every message runs on each delivery, as it would without a journal.
    applog::Warn("handled-message journal kept in memory only", {{"err", path.error()}});
  }
  journal_ = Journal::Open(path.ok() ? *path : std::string());
}

// Every message is acknowledged once this returns (the session does it). A QoS 1/2 message is
// recorded in the journal before that, and a redelivery of a recorded one is not run again.
void InboundDelivery::Handle(const net::mqtt::Message& message) {
  if (opts_.logs) applog::Info("received", {{"payload", message.payload}});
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
  runAction(decoded->action, decoded->payload);
  if (!digest) return;
  if (auto recorded = journal_->Record(message.packet_id, *digest); !recorded.ok()) {
    applog::Warn("handled-message journal not written", {{"err", recorded.error()}});
    return;
  }
  pauseBeforeAcknowledgement();
}

// The broker has these acknowledgements, so it will not send their messages again: their
// entries go, and cannot be taken for another message later.
void InboundDelivery::AcknowledgementsConfirmed(const std::vector<std::uint16_t>& packet_ids,
                                                bool all) {
  if (!journal_) return;
  auto forgotten = all ? journal_->Clear() : journal_->Forget(packet_ids);
  if (!forgotten.ok()) {
    applog::Warn("handled-message journal not written", {{"err", forgotten.error()}});
  }
}

std::optional<Digest> InboundDelivery::journalDigest(const net::mqtt::Message& message) const {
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
void InboundDelivery::pauseBeforeAcknowledgement() const {
#ifdef VALDRY_TEST_HOOKS
  if (const char* value = std::getenv("VALDRY_TEST_PAUSE_BEFORE_ACK"); value && *value == '1') {
    applog::Info("paused before acknowledgement");
    std::this_thread::sleep_for(std::chrono::minutes(1));
  }
#endif
}

void InboundDelivery::runAction(const std::string& name, const Json& payload) {
  applog::Info("action", {{"name", name}});
  if (auto built_in = opts_.built_ins.find(name); built_in != opts_.built_ins.end()) {
    return built_in->second(payload);
  }

  const auto action = registry_.Get(name);
  if (!action) {
    applog::Warn("no handler", {{"action", name}});
    return;
  }
  const std::string action_name = action->Name();
  applog::Info("action start", {{"action", action_name}});
  const auto started = std::chrono::steady_clock::now();
  // Actions get a context that never ends: they bound their own waiting.
  // Told also when the action throws: the session catches it and acknowledges the message.
  struct Running {
    const std::function<void(bool)>& tell;
    explicit Running(const std::function<void(bool)>& t) : tell(t) {
      if (tell) tell(true);
    }
    ~Running() {
      if (tell) tell(false);
    }
  };
  std::optional<Running> running(std::in_place, opts_.on_action_running);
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

}  // namespace valdry::link
