// The handled-message journal: its key, its file across reopening, its expiry, and its
// recovery from a damaged file.
#include "link/journal.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "fakes.h"

namespace valdry::link {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;

constexpr std::string_view kDamaged = "handled-message journal damaged, starting empty";

std::string Hex(const Digest& digest) {
  std::string out;
  for (unsigned char byte : digest) {
    constexpr char kDigits[] = "0123456789abcdef";
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0x0f];
  }
  return out;
}

Digest DigestOf(std::string_view topic, std::string_view payload) {
  auto digest = MessageDigest(topic, payload);
  EXPECT_TRUE(digest.ok());
  return digest.ok() ? *digest : Digest{};
}

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_log_ = applog::Default();
    applog::SetDefault(logs_);
    dir_ = (std::filesystem::temp_directory_path() / "valdry-journal-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(dir_.data()), nullptr);
    path_ = dir_ + "/handled_messages";
  }
  void TearDown() override {
    applog::SetDefault(previous_log_);
    std::filesystem::remove_all(dir_);
  }

  std::unique_ptr<Journal> Open(JournalLimits limits = {}) {
    return Journal::Open(path_, limits, [this] { return now_; });
  }
  void WriteFile(std::string_view text) {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << text;
  }
  std::string ReadFile() {
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::shared_ptr<LogCapture> logs_ = std::make_shared<LogCapture>();
  std::shared_ptr<const applog::Sink> previous_log_;
  std::string dir_, path_;
  std::chrono::system_clock::time_point now_ =
      std::chrono::system_clock::time_point(1'800'000'000s);
};

TEST(MessageDigest, CoversTopicAndPayloadAndTheirBoundary) {
  // SHA-256 of the topic length (big-endian, two bytes), the topic and the payload.
  EXPECT_EQ(Hex(DigestOf("device/d/incoming", "job")),
            "3e77eef213ed4d196b9a239339d7bfed2523be9dde2d372388823cdbae6d4b47");
  EXPECT_EQ(Hex(DigestOf(std::string(300, 'x'), "")),
            "2aaab5b7192035e4e7e8a6833c5da09cd5af6b422f9f74f220ed7a976df3a5b9");

  struct Pair {
    std::string_view topic_a, payload_a, topic_b, payload_b;
  };
  for (const auto& p : {Pair{"t/1", "job", "t/2", "job"}, Pair{"t", "job 1", "t", "job 2"},
                        Pair{"ab", "c", "a", "bc"}, Pair{"t", "", "", "t"}}) {
    EXPECT_NE(DigestOf(p.topic_a, p.payload_a), DigestOf(p.topic_b, p.payload_b))
        << p.topic_a << "|" << p.payload_a << " vs " << p.topic_b << "|" << p.payload_b;
  }
}

TEST_F(JournalTest, RecordsAreFoundByIdentifierAndDigestAndSurviveReopening) {
  const Digest job = DigestOf("t", "job"), other = DigestOf("t", "other");
  {
    auto journal = Open();
    EXPECT_FALSE(journal->Contains(5, job));
    ASSERT_TRUE(journal->Record(5, job).ok());
    ASSERT_TRUE(journal->Record(6, other).ok());
  }
  auto journal = Open();
  EXPECT_TRUE(journal->Contains(5, job));
  EXPECT_TRUE(journal->Contains(6, other));
  EXPECT_FALSE(journal->Contains(5, other)) << "same identifier, another message";
  EXPECT_FALSE(journal->Contains(7, job)) << "same message, another identifier";

  // One entry per identifier: a new exchange under 5 replaces the old one.
  ASSERT_TRUE(journal->Record(5, other).ok());
  EXPECT_FALSE(journal->Contains(5, job));
  EXPECT_TRUE(journal->Contains(5, other));
  EXPECT_EQ(journal->Size(), 2u);

  ASSERT_TRUE(journal->Forget({6, 99}).ok());
  EXPECT_FALSE(Open()->Contains(6, other)) << "forgetting reaches the file";
  EXPECT_TRUE(Open()->Contains(5, other));
  EXPECT_TRUE(logs_->Find(std::string(kDamaged)).empty());
}

// A message drops what it could be taken for: the entry under its identifier, and those of
// identical messages; Clear drops everything, in the file too.
TEST_F(JournalTest, ForgetClashingDropsTheIdentifiersAndTheTwinsEntries) {
  const Digest job = DigestOf("t", "job"), other = DigestOf("t", "other");
  auto journal = Open();
  ASSERT_TRUE(journal->Record(1, job).ok());
  ASSERT_TRUE(journal->Record(2, job).ok());
  ASSERT_TRUE(journal->Record(3, other).ok());
  ASSERT_TRUE(journal->Record(4, other).ok());
  ASSERT_TRUE(journal->ForgetClashing(3, job).ok());
  auto reopened = Open();
  EXPECT_FALSE(reopened->Contains(1, job));
  EXPECT_FALSE(reopened->Contains(2, job));
  EXPECT_FALSE(reopened->Contains(3, other));
  EXPECT_TRUE(reopened->Contains(4, other));
  ASSERT_TRUE(reopened->Clear().ok());
  EXPECT_EQ(Open()->Size(), 0u);
}

TEST_F(JournalTest, KeepsOnlyTheNewestEntries) {
  auto journal = Open({.max_entries = 3});
  for (std::uint16_t id = 1; id <= 5; ++id) {
    ASSERT_TRUE(journal->Record(id, DigestOf("t", std::to_string(id))).ok());
  }
  auto reopened = Open({.max_entries = 3});
  for (std::uint16_t id = 1; id <= 5; ++id) {
    EXPECT_EQ(reopened->Contains(id, DigestOf("t", std::to_string(id))), id >= 3) << id;
  }
  EXPECT_EQ(reopened->Size(), 3u);
  // A smaller limit at the next start trims the file's entries too.
  EXPECT_EQ(Open({.max_entries = 1})->Size(), 1u);
}

TEST_F(JournalTest, EntriesExpireWithAge) {
  const JournalLimits limits{.max_entries = 1000, .max_age = 7 * 24h};
  const Digest old_job = DigestOf("t", "old"), new_job = DigestOf("t", "new");
  auto journal = Open(limits);
  ASSERT_TRUE(journal->Record(1, old_job).ok());
  now_ += 6 * 24h;
  ASSERT_TRUE(journal->Record(2, new_job).ok());
  EXPECT_TRUE(journal->Contains(1, old_job));

  now_ += 24h + 1s;  // the first is now older than a week, the second is not
  EXPECT_FALSE(journal->Contains(1, old_job));
  EXPECT_TRUE(journal->Contains(2, new_job));
  auto reopened = Open(limits);
  EXPECT_EQ(reopened->Size(), 1u) << "dropped when read";
  EXPECT_TRUE(reopened->Contains(2, new_job));
}

TEST_F(JournalTest, DamagedFileIsReportedOnceAndReplacedByAnEmptyJournal) {
  std::deque<Journal::Entry> entries;
  entries.push_back({4, DigestOf("t", "a"), 1'800'000'000});
  entries.push_back({9, DigestOf("t", "b"), 1'800'000'000});
  const std::string whole = EncodeJournal(entries);
  const std::size_t second_line = whole.find('\n') + 1;
  const std::string entry = whole.substr(second_line, whole.find('\n', second_line) - second_line);

  struct Case {
    std::string name;
    std::string text;
  };
  static constexpr char kGarbage[] =
      "\x7f"
      "ELF\x02\x01\x01\0\0\0garbage\n";
  const std::vector<Case> cases = {
      {"cut in an entry", whole.substr(0, second_line + 20)},
      {"cut after an entry", whole.substr(0, whole.rfind("end"))},
      {"cut in the end line", whole.substr(0, whole.size() - 2)},
      {"empty file", ""},
      {"garbage", std::string(kGarbage, sizeof kGarbage - 1)},
      {"another header", "valdry handled messages 2\nend 0\n"},
      {"count disagrees", "valdry handled messages 1\n" + entry + "\nend 2\n"},
      {"bad digest", "valdry handled messages 1\n4 zz" + entry.substr(4) + "\nend 1\n"},
      {"identifier 0", "valdry handled messages 1\n0" + entry.substr(1) + "\nend 1\n"},
      {"identifier too large", "valdry handled messages 1\n70000" + entry.substr(1) + "\nend 1\n"},
      {"negative time",
       "valdry handled messages 1\n" + entry.substr(0, entry.rfind(' ')) + " -5\nend 1\n"},
      {"too large", "valdry handled messages 1\n" + std::string(2 * 1024 * 1024, 'x') + "\n"},
  };
  ASSERT_TRUE(DecodeJournal(whole).ok()) << "the undamaged file reads";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = logs_->Find(std::string(kDamaged)).size();
    WriteFile(c.text);
    EXPECT_EQ(Open()->Size(), 0u);
    const auto reported = logs_->Find(std::string(kDamaged));
    ASSERT_EQ(reported.size(), before + 1);
    EXPECT_EQ(reported.back().level, applog::Level::kWarn);
    EXPECT_EQ(reported.back().attrs.at("path"), path_);
    EXPECT_FALSE(reported.back().attrs.at("err").empty());
    EXPECT_EQ(ReadFile(), "valdry handled messages 1\nend 0\n");
    // Replaced: the next start reads it cleanly, and the journal works again.
    auto journal = Open();
    EXPECT_EQ(logs_->Find(std::string(kDamaged)).size(), before + 1);
    ASSERT_TRUE(journal->Record(3, DigestOf("t", "c")).ok());
    EXPECT_TRUE(Open()->Contains(3, DigestOf("t", "c")));
  }
}

TEST_F(JournalTest, MissingFileIsAnEmptyJournalWithoutWarning) {
  EXPECT_EQ(Open()->Size(), 0u);
  EXPECT_TRUE(logs_->Records().empty());
  EXPECT_FALSE(std::filesystem::exists(path_)) << "nothing written before the first entry";
}

TEST_F(JournalTest, LeftoversOfInterruptedWritesAreRemoved) {
  for (const char* name : {"handled_messages.tmp-a1b2c3", "handled_messages.tmp-zzzzzz"}) {
    std::ofstream(dir_ + "/" + name) << "valdry handled messages 1\n";
  }
  std::ofstream(dir_ + "/orvi_mqtt.json.tmp-a1b2c3") << "{}";  // not the journal's
  Open();
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"orvi_mqtt.json.tmp-a1b2c3"});
}

TEST_F(JournalTest, UnwritableFileStillCountsInMemory) {
  path_ = dir_ + "/missing-folder/handled_messages";
  auto journal = Open();
  EXPECT_FALSE(journal->Record(1, DigestOf("t", "job")).ok());
  EXPECT_TRUE(journal->Contains(1, DigestOf("t", "job")));
}

}  // namespace
}  // namespace valdry::link
