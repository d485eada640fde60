// Journal: the handled-message journal of the device link, so that a job sent once runs once
// even when the agent dies between the end of its action and the broker's receipt of the
// acknowledgement.
//
// The rule (applied by delivery.cpp to every QoS 1/2 message):
//  - When the handling of a message has finished (its action ok or failed), its key, the
//    packet identifier and a SHA-256 of topic and payload, is written to the journal file
//    (temporary file, flush, rename) before the handler returns, that is before the session
//    sends PUBACK (QoS 1) or PUBREC (QoS 2).
//  - A PUBLISH with DUP=1 whose key is in the journal is acknowledged without running its
//    action again ("message already handled").
//  - Every other message runs: without DUP (a new message, even an identical one), DUP with an
//    unknown key, a journal that could not be read or written. Skipping a distinct message
//    loses a job, which is worse than running one twice, so when in doubt it runs again.
//  - An entry stays only while it is needed and cannot be taken for another message:
//    - it goes once the broker provably has the acknowledgement (the session reports it: the
//      answer to a PINGREQ sent after the PUBACK of QoS 1, after the PUBCOMP of QoS 2 — not at
//      PUBREL, since a broker stopped between its PUBREL and our PUBCOMP can send the PUBLISH
//      again), or once the broker says it holds no session of ours; the broker then never sends
//      that message again;
//    - before a message runs, the entry under its identifier goes (the broker reuses an
//      identifier only once the exchange that had it is complete), and so does every entry
//      of an identical message (a broker that numbers redeliveries afresh on each connection
//      can bring an unhandled job under the identifier an identical handled one had), so that
//      a kill during the run cannot make the redelivery of this message look handled.
//    So the file normally holds nothing, and after a crash only the messages whose
//    acknowledgement may not have reached the broker.
//
// Why this key: a broker that keeps the packet identifier when it delivers a message again on
// the next connection of a persistent session, and sets DUP, lets the pair name the exchange;
// the digest of topic and payload tells a different message under a recycled identifier apart.
// What each broker does on redelivery, and so what the journal recognises behind it:
// docs/notes/mosquitto.md, rabbitmq.md (with the one case the rule leaves open), aedes.md.
// tests/e2e/test_devicelink_once.py holds the agent to the rule against mosquitto, and
// test_other_brokers.py shows what it does behind RabbitMQ and aedes.
//
// Entries also expire, as a bound: only the newest 1000 are kept, and none older than 7 days (a
// redelivery comes with the next connection; an agent started after a longer pause runs such a
// message again). The file is small (about 80 bytes per entry) and rewritten whole on each
// change: once when a message has been handled and once when its acknowledgement is confirmed. A
// file that cannot be read as a journal (cut short, garbage, too large) is reported once with a
// warning and replaced by an empty journal; it never stops the agent.
//
// File form: a first line "valdry handled messages 1", one line per entry
// "<identifier> <64 hex digits of the digest> <unix seconds when recorded>", oldest first, and
// a last line "end <number of entries>" that tells a whole file from one cut short.
//
// A kill during a write leaves the old file and a temporary file, which the next Open removes.
//
// Threads: the session's delivery thread (one message at a time) and its event thread
// (confirmations); a lock makes every operation safe from any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"

namespace valdry::link {

using Digest = std::array<unsigned char, 32>;

// SHA-256 over the topic's length (two bytes, big-endian), the topic and the payload, so that no
// other split of the same bytes into topic and payload gives the same digest.
Result<Digest> MessageDigest(std::string_view topic, std::string_view payload);

struct JournalLimits {
  std::size_t max_entries = 1000;
  std::chrono::seconds max_age = std::chrono::hours(24 * 7);
};

class Journal {
 public:
  using Now = std::function<std::chrono::system_clock::time_point()>;

  // Reads the journal at `path`: a missing file is an empty journal; a damaged one is reported
  // (warning "handled-message journal damaged") and replaced by an empty file. An empty `path`
  // keeps the journal in memory only.
  static std::unique_ptr<Journal> Open(std::string path, JournalLimits limits = {},
                                       Now now = std::chrono::system_clock::now);

  // True when an unexpired entry has this identifier and digest.
  bool Contains(std::uint16_t packet_id, const Digest& digest) const VALDRY_EXCLUDES(mu_);
  // Records the entry (replacing the identifier's earlier one) and writes the file before
  // returning. The entry counts in memory even when the write fails.
  Result<void> Record(std::uint16_t packet_id, const Digest& digest) VALDRY_EXCLUDES(mu_);
  // Drops every entry that a message with this identifier and digest could later be taken
  // for: the one under its identifier (an exchange the broker has finished) and those of
  // identical messages. Writes the file when something was dropped, as the calls below.
  Result<void> ForgetClashing(std::uint16_t packet_id, const Digest& digest) VALDRY_EXCLUDES(mu_);
  // Drops the entries of these identifiers: the broker has their acknowledgements.
  Result<void> Forget(const std::vector<std::uint16_t>& packet_ids) VALDRY_EXCLUDES(mu_);
  // Drops every entry: the broker holds no session that could deliver one again.
  Result<void> Clear() VALDRY_EXCLUDES(mu_);
  std::size_t Size() const VALDRY_EXCLUDES(mu_);

  struct Entry {
    std::uint16_t packet_id = 0;
    Digest digest{};
    std::int64_t recorded = 0;  // unix seconds
  };

 private:
  Journal(std::string path, JournalLimits limits, Now now);
  void expire() VALDRY_REQUIRES(mu_);
  Result<void> eraseAndSave(const std::function<bool(const Entry&)>& drop) VALDRY_REQUIRES(mu_);
  Result<void> save() VALDRY_REQUIRES(mu_);
  std::int64_t nowSeconds() const;

  const std::string path_;
  const JournalLimits limits_;
  const Now now_;
  mutable Mutex mu_;
  std::deque<Entry> entries_ VALDRY_GUARDED_BY(mu_);  // oldest first
};

// The file text of `entries`, and its reading (an error names what is wrong).
std::string EncodeJournal(const std::deque<Journal::Entry>& entries);
Result<std::deque<Journal::Entry>> DecodeJournal(std::string_view text);

}  // namespace valdry::link
