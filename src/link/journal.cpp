// The handled-message journal: its file form, its expiry and its crash-safe writes.
#include "link/journal.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "applog/log.h"
#include "common/file.h"
#include "common/sha256.h"
#include "config/atomic_file.h"

namespace valdry::link {
namespace {

// Converts handled-message entries to line-based text and back, and keeps them in a deque that one
// mutex guards. Open fills the deque from the file through DecodeJournal; after that the deque is
// what lookups consult and the file is only written, whole, by save. Calls that change entries
// take the lock, edit the deque and then save, so expire, eraseAndSave and save expect mu_ to be
// held already. MessageDigest supplies the digest half of the key that the lookups compare.
constexpr std::string_view kHeader = "valdry handled messages 1";
// Far above 1000 entries of about 80 bytes: a larger file is not ours.
constexpr std::size_t kMaxFileBytes = 1024 * 1024;

std::string Hex(const Digest& digest) {
  std::string out;
  out.reserve(digest.size() * 2);
  for (unsigned char byte : digest) out += fmt::format("{:02x}", byte);
  return out;
}

// Takes lower-case digits only, the form Hex writes; an upper-case digit gives -1 and makes
// DecodeEntry refuse the line.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

template <typename T>
bool ParseNumber(std::string_view text, T& value) {
  // from_chars accepts a minus for a signed type, so without this test a negative time would pass.
  if (text.empty() || text.front() == '+' || text.front() == '-') return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end test refuses trailing characters, as in "12x"; a number too large for T, such as 65536
  // for a packet identifier, already comes back as an error in ec.
  return ec == std::errc() && end == text.data() + text.size();
}

// One entry line: "<identifier> <64 hex digits> <unix seconds>".
Result<Journal::Entry> DecodeEntry(std::string_view line) {
  const auto first = line.find(' ');
  // A missing first space carries npos over to second, so one test covers both. A fourth field
  // would land in the time text, where ParseNumber refuses its space.
  const auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  if (second == std::string_view::npos) return Error("entry without three fields");
  Journal::Entry entry;
  if (!ParseNumber(line.substr(0, first), entry.packet_id) || entry.packet_id == 0) {
    return Error("bad packet identifier");
  }
  const std::string_view hex = line.substr(first + 1, second - first - 1);
  if (hex.size() != entry.digest.size() * 2) return Error("bad digest");
  for (std::size_t i = 0; i < entry.digest.size(); ++i) {
    const int high = HexValue(hex[2 * i]);
    const int low = HexValue(hex[2 * i + 1]);
    if (high < 0 || low < 0) return Error("bad digest");
    // For "a7" this is 10 * 16 + 7 = 167.
    entry.digest[i] = static_cast<unsigned char>(high * 16 + low);
  }
  if (!ParseNumber(line.substr(second + 1), entry.recorded)) return Error("bad time");
  return entry;
}

// Removes the temporary files of writes that a kill interrupted: the Linux writer of
// config/atomic_file.h names each "<path>.tmp-XXXXXX", so each kill during a write would leave
// one more (the Windows writer reuses "<path>.tmp").
void RemoveLeftovers(const std::string& path) {
  const std::filesystem::path target(path);
  const std::string prefix = target.filename().string() + ".tmp-";
  std::error_code ec;
  // A bare file name has an empty parent path, which cannot be opened as a directory, so the
  // current one is named explicitly.
  const auto dir = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
  // The error_code forms keep a missing or unreadable directory from throwing; the loop just ends,
  // and Open goes on.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(prefix)) {
      std::error_code ignored;
      std::filesystem::remove(it->path(), ignored);
    }
  }
}

}  // namespace

Result<Digest> MessageDigest(std::string_view topic, std::string_view payload) {
  Sha256Stream hash;
  // A topic of 300 bytes gives the bytes 1 and 44, since 300 = 1 * 256 + 44.
  const char length[2] = {static_cast<char>((topic.size() >> 8) & 0xff),
                          static_cast<char>(topic.size() & 0xff)};
  for (std::string_view piece : {std::string_view(length, 2), topic, payload}) {
    if (auto added = hash.Add(piece); !added.ok()) return added.error();
  }
  auto bytes = hash.Finish();
  if (!bytes.ok()) return bytes.error();
  Digest digest{};
  if (bytes->size() != digest.size()) return Error("sha256: unexpected digest size");
  std::copy(bytes->begin(), bytes->end(), digest.begin());
  return digest;
}

std::string EncodeJournal(const std::deque<Journal::Entry>& entries) {
  std::string text = std::string(kHeader) + "\n";
  for (const auto& entry : entries) {
    text += fmt::format("{} {} {}\n", entry.packet_id, Hex(entry.digest), entry.recorded);
  }
  text += fmt::format("end {}\n", entries.size());
  return text;
}

Result<std::deque<Journal::Entry>> DecodeJournal(std::string_view text) {
  if (text.empty() || text.back() != '\n') return Error("no line break at the end");
  // Without this the split below would yield an empty line after the end line.
  text.remove_suffix(1);
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    const auto end = text.find('\n', start);
    // When no break is left, the npos count takes the rest of the text. At least one line is
    // pushed, so front and back below are valid.
    lines.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (lines.front() != kHeader) return Error("not a journal");
  if (lines.size() < 2) return Error("no end line");
  std::size_t count = 0;
  const std::string_view last = lines.back();
  // The header and the end line are the 2 subtracted: "end 3" needs five lines, and an empty
  // journal is two lines with "end 0". The size check above keeps the subtraction from wrapping.
  if (!last.starts_with("end ") || !ParseNumber(last.substr(4), count) ||
      count != lines.size() - 2) {
    return Error("no end line matching the entries");
  }
  std::deque<Journal::Entry> entries;
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    auto entry = DecodeEntry(lines[i]);
    if (!entry.ok()) return Error::Wrap(fmt::format("line {}", i + 1), entry.error());
    entries.push_back(*entry);
  }
  return entries;
}

Journal::Journal(std::string path, JournalLimits limits, Now now)
    : path_(std::move(path)), limits_(limits), now_(std::move(now)) {}

std::unique_ptr<Journal> Journal::Open(std::string path, JournalLimits limits, Now now) {
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<Journal> journal(new Journal(std::move(path), limits, std::move(now)));
  if (journal->path_.empty()) return journal;
  RemoveLeftovers(journal->path_);
  std::error_code ec;
  // Only a definite "not there" counts as a new journal; if the check itself fails, the read below
  // decides.
  if (!std::filesystem::exists(journal->path_, ec) && !ec) return journal;

  Result<std::deque<Entry>> entries = Error("unread");
  if (auto text = file::ReadRegularFile(journal->path_, kMaxFileBytes); !text.ok()) {
    entries = text.error();
  } else {
    entries = DecodeJournal(*text);
  }
  MutexLock lock(journal->mu_);
  if (entries.ok()) {
    journal->entries_ = std::move(*entries);
    // What expires here leaves memory only; the file catches up at the next save.
    journal->expire();
    return journal;
  }
  // Reported once: the empty journal written now reads cleanly at the next start.
  applog::Warn("handled-message journal damaged, starting empty",
               {{"path", journal->path_}, {"err", entries.error()}});
  if (auto saved = journal->save(); !saved.ok()) {
    applog::Warn("handled-message journal not written", {{"err", saved.error()}});
  }
  return journal;
}

bool Journal::Contains(std::uint16_t packet_id, const Digest& digest) const {
  MutexLock lock(mu_);
  // The age is tested again because expire runs only in Open and Record, so an entry can outlive
  // its limit in the deque.
  const std::int64_t oldest = nowSeconds() - limits_.max_age.count();
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& entry) {
    return entry.packet_id == packet_id && entry.digest == digest && entry.recorded >= oldest;
  });
}

Result<void> Journal::Record(std::uint16_t packet_id, const Digest& digest) {
  MutexLock lock(mu_);
  // Keeps at most one entry per identifier and lets the new one join at the back, as the newest.
  std::erase_if(entries_, [&](const Entry& entry) { return entry.packet_id == packet_id; });
  entries_.push_back(Entry{packet_id, digest, nowSeconds()});
  expire();
  return save();
}

// Matches on either half of the key, where Contains needs both: with entries (5, A) and (7, B), a
// call for (5, B) drops the two of them.
Result<void> Journal::ForgetClashing(std::uint16_t packet_id, const Digest& digest) {
  MutexLock lock(mu_);
  return eraseAndSave(
      [&](const Entry& entry) { return entry.packet_id == packet_id || entry.digest == digest; });
}

Result<void> Journal::Forget(const std::vector<std::uint16_t>& packet_ids) {
  MutexLock lock(mu_);
  return eraseAndSave([&](const Entry& entry) {
    return std::find(packet_ids.begin(), packet_ids.end(), entry.packet_id) != packet_ids.end();
  });
}

Result<void> Journal::Clear() {
  MutexLock lock(mu_);
  return eraseAndSave([](const Entry&) { return true; });
}

// When nothing matches, the file is left untouched. A drop stands in memory even if the save then
// fails.
Result<void> Journal::eraseAndSave(const std::function<bool(const Entry&)>& drop) {
  if (std::erase_if(entries_, drop) == 0) return Ok();
  return save();
}

std::size_t Journal::Size() const {
  MutexLock lock(mu_);
  return entries_.size();
}

// An entry exactly max_age old stays, in step with Contains: with 604800 seconds and a clock at
// 1000000, times below 395200 go. The whole deque is scanned, since a clock set back can leave
// times out of order.
void Journal::expire() {
  const std::int64_t oldest = nowSeconds() - limits_.max_age.count();
  std::erase_if(entries_, [&](const Entry& entry) { return entry.recorded < oldest; });
  while (entries_.size() > limits_.max_entries) entries_.pop_front();
}

// Runs under the caller's lock, so two writes cannot overlap and the text matches the deque. Mode
// 0600 limits the file to its owner.
Result<void> Journal::save() {
  if (path_.empty()) return Ok();
  return config::WriteFileAtomically(path_, EncodeJournal(entries_), 0600);
}

// Wall-clock time, because recorded values must stay comparable after a restart.
std::int64_t Journal::nowSeconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(now_().time_since_epoch()).count();
}

}  // namespace valdry::link
