// InboundDelivery: the path of the device link's inbound messages, from the broker to their
// actions and back to the acknowledgement. For each message, on the session's delivery thread:
//
//   the session (net/mqtt/session.h) delivers a PUBLISH of "device/<id>/incoming", the
//   subscription that connection.cpp makes on every connection
//     -> Handle: the envelope is decoded (envelope.h); one that cannot be is logged and dropped
//     -> the handled-message journal (journal.h): a redelivery of a message already handled
//        is not run again
//     -> the action: one of the link's own (the claim and its code, claim.cpp) or the
//        registry's, with on_action_running told around it (DeviceLink::PauseMessages waits
//        for it)
//     -> the message's journal entry is written, Handle returns, and only then does the
//        session acknowledge the message (PUBACK, or PUBREC for QoS 2)
//   and later, on the session's event thread:
//     -> AcknowledgementsConfirmed: the broker has those acknowledgements, their entries go.
//
// Threads: OpenJournal runs on the run task, before the first connection; Handle on the
// session's delivery thread, one message at a time; AcknowledgementsConfirmed on the session's
// event thread. The journal locks itself, everything else is fixed at creation. The built-in
// actions and on_action_running run on the delivery thread, with no lock of this object held.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "actions/action.h"
#include "common/json.h"
#include "link/journal.h"
#include "net/mqtt/options.h"

namespace valdry::link {

// The handled-message journal's file (journal.h), beside the credential file.
inline constexpr std::string_view kJournalFile = "handled_messages";

class InboundDelivery {
 public:
  // An action of the link's own, run instead of the registry's under its name.
  using BuiltIn = std::function<void(const Json& payload)>;

  struct Options {
    std::string app_name;  // whose credential file the journal sits beside
    bool logs = false;     // also log each inbound payload
    std::vector<std::shared_ptr<actions::Action>> actions;  // the registry's
    std::map<std::string, BuiltIn, std::less<>> built_ins;
    // Told true before a registry action starts, and false once it has returned or thrown.
    std::function<void(bool running)> on_action_running;
  };

  explicit InboundDelivery(Options options);

  // Opens the journal file; without a file (no data folder) the journal is kept in memory.
  void OpenJournal();
  // Handles one inbound message; the session acknowledges it once this returns (also after an
  // exception, which it catches). A QoS 1/2 message is in the journal by then.
  void Handle(const net::mqtt::Message& message);
  // The broker has the acknowledgements of `packet_ids` (or of every message, `all`).
  void AcknowledgementsConfirmed(const std::vector<std::uint16_t>& packet_ids, bool all);

 private:
  // The journal key of a QoS 1/2 message; nothing for QoS 0 or when hashing fails.
  std::optional<Digest> journalDigest(const net::mqtt::Message& message) const;
  void pauseBeforeAcknowledgement() const;
  void runAction(const std::string& name, const Json& payload);

  const Options opts_;
  const actions::Registry registry_;
  // Set by OpenJournal before the first connection, then used by the session's delivery and
  // event threads.
  std::unique_ptr<Journal> journal_;
};

}  // namespace valdry::link
