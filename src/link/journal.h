// Journal: the handled-message journal of the device link, so that a job sent once runs once
// even when the agent dies between the end of its action and the broker's receipt of the
// acknowledgement.
//
// The rule (applied by dispatch.cpp to every QoS 1/2 message):
//  - When the handling of a message has finished (its action ok or failed), its key, the
//    packet identifier and a SHA-256 of topic and payload, is written to the journal file
//    (temporary file, flush, rename) before the handler returns, that is before the session
//    sends PUBACK (QoS 1) or PUBREC (QoS 2).
//  - A PUBLISH with DUP=1 whose key is in the journal is acknowledged without running its
//    action again ("message already handled").
//  - A PUBLISH without DUP always runs, even when its key is in the journal: it is a new
//    message (the broker reuses an identifier only once the exchange that had it is complete),
//    and an identical second job is a job of its own. Its identifier's entry is dropped from
//    the file before the action runs, so that a kill during this run cannot make the later
//    redelivery of it look handled.
//  - Anything else runs: DUP with an unknown key, a key whose digest differs, a journal that
//    could not be read or written. Skipping a distinct message loses a job, which is worse than
//    running one twice, so when in doubt the message runs again.
//
// Why this key: a broker that keeps the packet identifier when it delivers a message again on
// the next connection of a persistent session, and sets DUP, lets the pair name the exchange;
// but an identifier alone names an exchange, not a message (identifiers are reused once an
// exchange is complete), so the digest of topic and payload tells a different message under a
// recycled identifier apart. Only one entry per identifier is kept: a broker cannot have two
// exchanges open under one identifier.
//
// What the brokers were seen doing (a packet log of a raw subscriber with clean session off:
// three QoS 1 and three QoS 2 messages received, none acknowledged, the socket dropped, the
// same client identifier connected again):
//  - mosquitto 2.0.11: sends them again right after the CONNACK, in order, with the same
//    packet identifiers and DUP=1, for QoS 1 and QoS 2 alike; new messages then go on with the
//    next identifiers (numbering per session, upward, wrapping after 65535).
//  - RabbitMQ 3.10.8 MQTT plugin (QoS 2 subscriptions granted as QoS 1): sends them again right
//    after the CONNACK, in order, with DUP=1, but numbered afresh: identifiers start at 1 on
//    every connection. A redelivery is therefore recognised only when its new identifier
//    happens to be its old one (a job that was the first on its connection); otherwise it
//    runs again, as it did before the journal. The same numbering opens a gap: an
//    identical message redelivered under the identifier that an earlier identical message had
//    on the previous connection looks handled. Behind RabbitMQ a job can thus be skipped when
//    the backend sends byte-identical jobs and the agent dies while the second is pending.
//  - aedes 0.51.3: sends them again after the CONNACK with the same packet identifiers but
//    without DUP, so every redelivery runs again, as it did before the journal (its numbering
//    starts at a random value per connection and goes upward).
//  - With mosquitto the corresponding gap needs the identifier of an identical, handled
//    message to come round again within the last 1000 entries, which its upward numbering
//    does not do.
// tests/e2e/test_devicelink_once.py holds the agent to the rule against mosquitto, and
// test_other_brokers.py shows the redelivery running again behind aedes and RabbitMQ.
//
// Entries expire: only the newest 1000 are kept, and none older than 7 days (a redelivery comes
// with the next connection; an agent started after a longer pause runs such a message again). The
// file is small (about 80 bytes per entry) and rewritten whole after each handled message. A file
// that cannot be read as a journal (cut short, garbage, too large) is reported once with a warning
// and replaced by an empty journal; it never stops the agent.
//
// File form: a first line "valdry handled messages 1", one line per entry
// "<identifier> <64 hex digits of the digest> <unix seconds when recorded>", oldest first, and
// a last line "end <number of entries>" that tells a whole file from one cut short.
//
// A kill during a write leaves the old file and a temporary file, which the next Open removes.
//
// Threads: the device link's delivery thread, one message at a time; a lock makes every
// operation safe from any thread.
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
  // Drops the identifier's entry, writing the file when there was one.
  Result<void> Forget(std::uint16_t packet_id) VALDRY_EXCLUDES(mu_);
  std::size_t Size() const VALDRY_EXCLUDES(mu_);

  struct Entry {
    std::uint16_t packet_id = 0;
    Digest digest{};
    std::int64_t recorded = 0;  // unix seconds
  };

 private:
  Journal(std::string path, JournalLimits limits, Now now);
  void expire() VALDRY_REQUIRES(mu_);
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
