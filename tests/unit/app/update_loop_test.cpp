/*
 * Runs RunAutoUpdater on its own thread with a fake HTTP client, a fake application and a
 * temporary folder, and checks what it does and in which order. Log records, state changes,
 * spawns, pauses and quits all go into one Journal. A test publishes a version, calls Start, waits
 * for an event and then compares the journal or the files. Stop ends and joins the loop, after
 * which the journal no longer changes. The fixture's tests are skipped without VALDRY_TEST_HOOKS,
 * because they set the loop's delays through an environment variable.
 */
#include "app/update_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <thread>

#include "applog/log.h"
#include "common/text.h"
#include "net/http/fake_http.h"
#include "temp_dir.h"

namespace valdry::app {
namespace {

using net::http::testing::FakeClient;
using updater::testing::ReadText;
using updater::testing::TempDir;
using updater::testing::WriteText;

// The update server of these tests.
constexpr char kBaseUrl[] = "https://updates.test/desktop/valdry/";

// A bound for the failing case: a wait ends as soon as its event arrives, so a generous value does
// not slow a passing test.
constexpr auto kPatience = std::chrono::seconds(20);
// Served as the download, hashed for the manifest and compared with the executable afterwards, so
// all three agree.
constexpr char kNewImage[] = "new image 2.0.10";

// What the loop did, in order: log records as "LEVEL message k=v ...", and the fakes' calls.
class Journal {
 public:
  // Called from the loop's thread and from the test's; the notification makes a waiting test count
  // again.
  void Add(std::string event) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
    cv_.notify_all();
  }
  // Waits until an event starting with `prefix` has been added `count` times.
  bool WaitFor(const std::string& prefix, int count = 1) {
    // Events added before the call count too, so an event that comes early is not missed. False
    // means that kPatience ran out.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return Count(prefix) >= count; });
  }
  std::vector<std::string> Events() {
    // Returns a copy made under the lock, since the loop may add events while the caller still
    // looks at the list.
    std::lock_guard lock(mu_);
    return events_;
  }
  void Clear() {
    // Lets a test with several cases count from zero, so that WaitFor is not satisfied by events
    // of the case before.
    std::lock_guard lock(mu_);
    events_.clear();
  }
  int CountOf(const std::string& prefix) {
    std::lock_guard lock(mu_);
    return Count(prefix);
  }

 private:
  // The caller must hold mu_. This does not lock it, because WaitFor and CountOf already have and
  // a std::mutex cannot be locked twice by one thread.
  int Count(const std::string& prefix) const {
    int n = 0;
    for (const auto& e : events_) n += e.starts_with(prefix) ? 1 : 0;
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

// Turns each record into one journal line, at any level, with the attributes in the order logged.
// It keeps a reference, so the journal must outlive it; the fixture puts the earlier sink back
// before its journal goes.
class JournalSink final : public applog::Sink {
 public:
  explicit JournalSink(Journal& journal) : journal_(journal) {}
  bool Enabled(applog::Level) const override { return true; }
  Result<void> Handle(const applog::Record& record) const override {
    std::string line = std::string(applog::LevelName(record.level)) + " " + record.message;
    for (const auto& attr : record.attrs)
      line += " " + attr.key + "=" + applog::ValueText(attr.value);
    journal_.Add(line);
    return Ok();
  }
  // Bound attributes are dropped, as is a group below: the new sink writes to the same journal,
  // with just the attributes that the record itself carries.
  std::shared_ptr<const Sink> WithAttrs(std::vector<applog::Attr>) const override {
    return std::make_shared<JournalSink>(journal_);
  }
  std::shared_ptr<const Sink> WithGroup(std::string) const override {
    return std::make_shared<JournalSink>(journal_);
  }

 private:
  Journal& journal_;
};

// Does nothing but note Quit in the journal, which is how a test sees that the loop asked the
// program to end and at which point.
class FakeApplication final : public shell::Application {
 public:
  explicit FakeApplication(Journal& journal) : journal_(journal) {}
  Result<void> Run() override { return Ok(); }
  void Quit() override { journal_.Add("quit"); }
  void Emit(std::string_view, const OrderedJson&) override {}
  void SetTrayLabels(std::string, std::string) override {}

 private:
  Journal& journal_;
};

class UpdateLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef VALDRY_TEST_HOOKS
    GTEST_SKIP() << "built without test hooks";
#endif
    // The default sink belongs to the whole program, so the earlier one is kept for TearDown to
    // put back.
    previous_sink_ = applog::Default();
    applog::SetDefault(std::make_shared<JournalSink>(journal_));
    WriteText(executable_, "old image 2.0.9");
  }
  void TearDown() override {
    // The loop is joined first, so that its last records still go to the journal and nothing reads
    // the environment while it changes.
    Stop();
    // Null when SetUp skipped the test before it replaced the sink; TearDown runs even then.
    if (previous_sink_) applog::SetDefault(previous_sink_);
    ::unsetenv("VALDRY_TEST_UPDATE_DELAYS");
  }

  // Starts the loop with a first check after `first_ms` and later ones every `period_ms`.
  // `service` instead of service_ when given.
  void Start(int first_ms, int period_ms, UpdateMode mode = UpdateMode::kInstall,
             updater::Service* service = nullptr) {
    ::setenv("VALDRY_TEST_UPDATE_DELAYS",
             (std::to_string(first_ms) + "," + std::to_string(period_ms)).c_str(), 1);
    updater::Service& checked = service != nullptr ? *service : service_;
    // The loop's thread reads pause_ and spawn_result_, so a test sets them before Start. The
    // service is held by reference and must outlive the loop. A loop started earlier has to be
    // stopped first, since the new thread would begin before the assignment joins the old one.
    loop_ = std::jthread([this, mode, &checked](std::stop_token token) {
      RunAutoUpdater(
          Context(token), application_, checked,
          [this](const updater::UpdateInfo& info) {
            journal_.Add("set_update " + std::string(info.available ? "true " : "false ") +
                         info.current_version + " " + info.latest_version);
          },
          [this]() -> Result<void> {
            // Reads the file at the moment of the spawn, which shows whether the new image was
            // already in place by then.
            journal_.Add("spawn with executable holding " + ReadText(executable_));
            return spawn_result_;
          },
          mode, pause_);
      // Added once RunAutoUpdater is back, whether it ended by itself or through Stop, so it is
      // the last event of a run.
      journal_.Add("loop returned");
    });
  }
  void Stop() {
    // Harmless when no loop was started or it has been joined already, so TearDown can call it
    // after a test that did so itself.
    loop_.request_stop();
    if (loop_.joinable()) loop_.join();
  }

  void Publish(const std::string& version) {
    // The checksum is that of kNewImage whatever the version, so the download matches its
    // manifest. Calling this again while a loop runs changes what its next check finds.
    http_->Answer("version.json", 200,
                  R"({"version": ")" + version +
                      R"(", "linux_amd64": {"filename": "valdry-new", "checksum": ")" +
                      updater::HexEncode(*Sha256(kNewImage)) + R"("}})");
    http_->Answer("valdry-new", 200, kNewImage);
  }

  Journal journal_;
  std::shared_ptr<const applog::Sink> previous_sink_;
  std::shared_ptr<FakeClient> http_ = std::make_shared<FakeClient>(kBaseUrl);
  TempDir dir_;
  std::filesystem::path executable_ = dir_ / "valdry";
  FakeApplication application_{journal_};
  // The service of version 2.0.9 over executable_ on the file system `fs`.
  updater::Service::Options ServiceOptions(updater::FileSystem* fs) {
    // The platform is fixed and not the host's, so that it matches the linux_amd64 entry in the
    // manifests of these tests wherever they run.
    return updater::Service::Options{
        .http = http_,
        .base_url = kBaseUrl,
        .current_version = "2.0.9",
        .executable = executable_,
        .fs = fs,
        .platform = {"linux_amd64", "linux", "amd64"},
    };
  }
  // Declared after http_, dir_ and executable_ because ServiceOptions reads them and members are
  // initialised in the order of declaration.
  updater::Service service_{ServiceOptions(&updater::NativeFileSystem())};
  Result<void> spawn_result_ = Ok();
  MessagePause pause_;
  // The last member, so it is destroyed first: its destructor stops and joins the thread while the
  // members that thread uses still exist.
  std::jthread loop_;
};

TEST_F(UpdateLoopTest, NewerVersionIsInstalledThenStartedThenTheApplicationQuits) {
  Publish("2.0.10");
  // Ticks every 5 ms: once the new version runs, none of them checks again.
  Start(10, 5);
  // No Stop is needed here: after a successful update the loop returns by itself.
  ASSERT_TRUE(journal_.WaitFor("loop returned"));
  // The whole list is compared, so a second check would show as another set_update. The spawn
  // already finds the new image, which proves that installing comes before starting.
  EXPECT_EQ(journal_.Events(), (std::vector<std::string>{
                                   "set_update true 2.0.9 2.0.10",
                                   "INFO update available current=2.0.9 latest=2.0.10",
                                   std::string("spawn with executable holding ") + kNewImage,
                                   "INFO update applied, quitting",
                                   "quit",
                                   "loop returned",
                               }));
}

// A folder this user may not write (a program installed for all users): no new file.
class ReadOnlyFolder final : public updater::FileSystem {
 public:
  Result<std::unique_ptr<updater::FileWriter>> Create(const std::filesystem::path& p,
                                                      unsigned) override {
    return Error("open " + updater::PathText(p) + ": Access is denied.");
  }
  Result<void> Remove(const std::filesystem::path&) override { return Error("denied"); }
  Result<void> Rename(const std::filesystem::path&, const std::filesystem::path&) override {
    return Error("denied");
  }
  Result<void> Hide(const std::filesystem::path&) override { return Ok(); }
};

// Reporting only, because the package manager installs updates or because the program's
// folder takes no new file: once per version, no warning or error, nothing downloaded.
TEST_F(UpdateLoopTest, ReportingOnlySaysOncePerVersionThatAnUpdateIsNotApplied) {
  ReadOnlyFolder read_only;
  struct ReportCase {
    std::string name;
    UpdateMode mode;
    updater::FileSystem* fs;
    std::string reason;
  };
  // Two ways to the same behaviour: the first row forbids installing by its mode although the
  // folder can be written, the second allows it but the file system refuses to create a file.
  const ReportCase cases[] = {
      {"packaged", UpdateMode::kReportOnly, &updater::NativeFileSystem(),
       "installed by the package manager"},
      {"folder not writable", UpdateMode::kInstall, &read_only,
       "installed for all users, folder not writable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    journal_.Clear();
    updater::Service service(ServiceOptions(c.fs));
    Publish("2.0.10");
    Start(10, 20, c.mode, &service);
    // Three checks find the same version, so a note written at every check would be counted more
    // than once below.
    ASSERT_TRUE(journal_.WaitFor("set_update", 3));
    Publish("2.0.11");
    // Two checks of the next version, for the same reason; the new version must bring one note of
    // its own.
    ASSERT_TRUE(journal_.WaitFor("set_update true 2.0.9 2.0.11", 2));
    Stop();
    const std::string note = "INFO update available, not applied current=2.0.9 ";
    EXPECT_EQ(journal_.CountOf(note + "latest=2.0.10 reason=" + c.reason), 1);
    EXPECT_EQ(journal_.CountOf(note + "latest=2.0.11 reason=" + c.reason), 1);
    EXPECT_EQ(journal_.CountOf("spawn"), 0);
    EXPECT_EQ(journal_.CountOf("quit"), 0);
    for (const auto& event : journal_.Events()) {
      EXPECT_FALSE(event.starts_with("WARN") || event.starts_with("ERROR")) << event;
    }
    // Publish offers the image as well, so a download would show up here as a second address. The
    // client is shared by both cases and its list covers them together.
    for (const auto& url : http_->Urls()) EXPECT_EQ(url, std::string(kBaseUrl) + "version.json");
    EXPECT_EQ(ReadText(executable_), "old image 2.0.9");
  }
}

TEST_F(UpdateLoopTest, NoNewerVersionOnlyRefreshesTheStateAtEveryTick) {
  Publish("2.0.9");
  Start(10, 30);
  ASSERT_TRUE(journal_.WaitFor("set_update", 3));  // the first check and two ticks
  Stop();
  // Checks that find nothing new leave no log record: a refreshed state is all that each of them
  // adds.
  for (const auto& event : journal_.Events()) {
    EXPECT_TRUE(event == "set_update false 2.0.9 2.0.9" || event == "loop returned") << event;
  }
}

TEST_F(UpdateLoopTest, FailedCheckIsLoggedAndKeepsTheEarlierState) {
  Publish("2.0.9");
  Start(10, 50);
  ASSERT_TRUE(journal_.WaitFor("set_update"));
  http_->Fail("version.json", "connection refused");
  // The second warning shows that the loop goes on checking after a failure.
  ASSERT_TRUE(journal_.WaitFor("WARN update check failed", 2));
  Stop();
  const auto events = journal_.Events();
  // Successful checks may still come before the failure takes effect, so the comparison starts at
  // the first warning. From there on a set_update would be wrong.
  auto failed = std::find_if(events.begin(), events.end(),
                             [](const std::string& e) { return e.starts_with("WARN"); });
  for (auto it = failed; it != events.end(); ++it) {
    EXPECT_TRUE(
        *it == "WARN update check failed err=fetch manifest: connection refused current=2.0.9" ||
        *it == "loop returned")
        << *it;
  }
  EXPECT_EQ(service_.GetUpdateInfo().latest_version, "2.0.9");
}

TEST_F(UpdateLoopTest, FailedInstallationKeepsTheProgramRunning) {
  // The checksum "zz" is not hexadecimal: its first letter z is byte 0x7a at offset 0, which the
  // expected error names.
  http_->Answer(
      "version.json", 200,
      R"({"version": "2.0.10", "linux_amd64": {"filename": "valdry-new", "checksum": "zz"}})");
  http_->Answer("valdry-new", 200, kNewImage);
  // The period of 3'600'000 ms is an hour, so no second check can add events after the one the
  // test waits for.
  Start(10, 3'600'000);
  ASSERT_TRUE(journal_.WaitFor("ERROR apply update failed"));
  EXPECT_EQ(journal_.Events().back(),
            "ERROR apply update failed err=invalid checksum in manifest: invalid hex byte 0x7a at "
            "offset 0 current=2.0.9 latest=2.0.10");
  EXPECT_EQ(journal_.CountOf("spawn"), 0);
  EXPECT_EQ(journal_.CountOf("quit"), 0);
}

TEST_F(UpdateLoopTest, FailedStartOfTheNewExecutableDoesNotQuit) {
  Publish("2.0.10");
  // The installation itself succeeds; what fails is starting the installed file.
  spawn_result_ = Error("fork/exec /x/valdry: Permission denied");
  Start(10, 3'600'000);
  ASSERT_TRUE(journal_.WaitFor("ERROR spawn replacement failed"));
  EXPECT_EQ(
      journal_.Events().back(),
      "ERROR spawn replacement failed err=fork/exec /x/valdry: Permission denied current=2.0.9 "
      "latest=2.0.10");
  EXPECT_EQ(journal_.CountOf("quit"), 0);
  EXPECT_EQ(ReadText(executable_), kNewImage);  // installed; the next check installs it again
}

TEST_F(UpdateLoopTest, EndedContextStopsTheLoopBeforeTheFirstCheck) {
  Publish("2.0.10");
  Start(1000, 3'600'000);
  Stop();  // long before the first check is due; joins the loop's thread
  // No set_update appears: the stop cuts the wait for the first check short and does not bring the
  // check forward.
  EXPECT_EQ(journal_.Events(), (std::vector<std::string>{"loop returned"}));
  EXPECT_EQ(ReadText(executable_), "old image 2.0.9");
}

// A downloaded update waits for the running action before anything on disk changes; an action
// that outlasts the bound is warned about and the update goes ahead.
TEST_F(UpdateLoopTest, TheReplacementWaitsForTheRunningAction) {
  struct WaitCase {
    std::string name;
    bool running;
    bool finished;                     // the pause's outcome: the action ended within the bound
    std::vector<std::string> between;  // log lines between "update available" and the pause
    std::vector<std::string> after;    // log lines after the pause, before the spawn
  };
  // The attributes that the log lines of every case share.
  const std::string versions = "current=2.0.9 latest=2.0.10";
  const WaitCase cases[] = {
      {"no action runs", false, true, {}, {}},
      {"an action ends within the bound",
       true,
       true,
       {"INFO update waits for the running action " + versions +
        " reason=an action is running limit=10m0s"},
       {}},
      {"an action outlasts the bound",
       true,
       false,
       {"INFO update waits for the running action " + versions +
        " reason=an action is running limit=10m0s"},
       {"WARN update goes ahead while an action runs " + versions + " waited=10m0s"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    journal_.Clear();
    // The case before has installed the new image, so the old one is put back for the check of
    // what the pause finds.
    WriteText(executable_, "old image 2.0.9");
    // The pause notes what the executable holds, which must still be the old image: the download
    // is done by then but nothing has been replaced. The functions refer to the row c, so the loop
    // has to end within this round.
    pause_ = MessagePause{
        .action_running = [&c] { return c.running; },
        .pause = [this, &c](const Context&, std::chrono::milliseconds bound) -> Result<bool> {
          journal_.Add("pause for " + FormatMillis(bound) + " with executable holding " +
                       ReadText(executable_));
          return c.finished;
        },
        .resume = [this] { journal_.Add("resume"); },
    };
    Publish("2.0.10");
    Start(10, 3'600'000);
    ASSERT_TRUE(journal_.WaitFor("quit"));
    // The quit comes just before the loop returns; joining the thread makes sure that "loop
    // returned" is in the list as well.
    Stop();
    std::vector<std::string> want = {"set_update true 2.0.9 2.0.10",
                                     "INFO update available " + versions};
    want.insert(want.end(), c.between.begin(), c.between.end());
    want.push_back("pause for 10m0s with executable holding old image 2.0.9");
    want.insert(want.end(), c.after.begin(), c.after.end());
    want.push_back(std::string("spawn with executable holding ") + kNewImage);
    want.push_back("INFO update applied, quitting");
    want.push_back("quit");
    want.push_back("loop returned");
    // No "resume" is expected, even though the function would note it: after a successful start,
    // messages stay paused while the program quits.
    EXPECT_EQ(journal_.Events(), want);
  }
}

// A replacement that does not happen after the pause takes messages again; one whose wait the
// program's end cut short leaves no downloaded file behind.
TEST_F(UpdateLoopTest, MessagesAreTakenAgainWhenTheReplacementDoesNotHappen) {
  pause_ = MessagePause{
      .action_running = [] { return false; },
      .pause = [](const Context&, std::chrono::milliseconds) -> Result<bool> { return true; },
      .resume = [this] { journal_.Add("resume"); },
  };
  Publish("2.0.10");
  // The pause succeeds and the start then fails, which is the case where messages have to be taken
  // again.
  spawn_result_ = Error("fork/exec /x/valdry: Permission denied");
  Start(10, 3'600'000);
  ASSERT_TRUE(journal_.WaitFor("resume"));
  Stop();
  const auto events = journal_.Events();
  auto failed = std::find(
      events.begin(), events.end(),
      "ERROR spawn replacement failed err=fork/exec /x/valdry: Permission denied current=2.0.9 "
      "latest=2.0.10");
  ASSERT_NE(failed, events.end());
  // Resuming follows directly on the failure, so the program that keeps running does not stay
  // paused until the next check.
  EXPECT_EQ(*std::next(failed), "resume");
  EXPECT_EQ(journal_.CountOf("quit"), 0);

  journal_.Clear();
  WriteText(executable_, "old image 2.0.9");
  // Waits an hour on the loop's own context, so that the stop requested by the test is what ends
  // it; the pause then returns the context's error.
  pause_.pause = [this](const Context& ctx, std::chrono::milliseconds) -> Result<bool> {
    journal_.Add("pause");
    if (auto ended = ctx.Sleep(std::chrono::hours(1)); !ended) return ended.error();
    return true;
  };
  Start(10, 3'600'000);
  ASSERT_TRUE(journal_.WaitFor("pause"));
  // The download already lies beside the executable while the loop waits. Checking this first
  // gives the check after Stop its meaning, as the file did exist.
  EXPECT_TRUE(std::filesystem::exists(dir_ / ".valdry.new"));
  Stop();
  EXPECT_FALSE(std::filesystem::exists(dir_ / ".valdry.new"));
  EXPECT_EQ(ReadText(executable_), "old image 2.0.9");
  EXPECT_EQ(journal_.CountOf("spawn"), 0);
  // A pause that ended with an error is not followed by a resume, unlike the failed start above.
  EXPECT_EQ(journal_.CountOf("resume"), 0);
}

TEST(GetActionWaitLimit, TenMinutesUnlessTheTestHookSaysOtherwise) {
  ::unsetenv("VALDRY_TEST_UPDATE_ACTION_WAIT_MS");
  EXPECT_EQ(GetActionWaitLimit(), std::chrono::minutes(10));
  // None of these is a positive whole number, so each falls back to ten minutes; "5x" shows that a
  // number followed by other text is refused as a whole.
  for (const char* bad : {"", "0", "-5", "5x"}) {
    ::setenv("VALDRY_TEST_UPDATE_ACTION_WAIT_MS", bad, 1);
    EXPECT_EQ(GetActionWaitLimit(), std::chrono::minutes(10)) << bad;
  }
#ifdef VALDRY_TEST_HOOKS
  ::setenv("VALDRY_TEST_UPDATE_ACTION_WAIT_MS", "1500", 1);
  // The value is in milliseconds: 1500 gives a second and a half.
  EXPECT_EQ(GetActionWaitLimit(), std::chrono::milliseconds(1500));
#endif
  ::unsetenv("VALDRY_TEST_UPDATE_ACTION_WAIT_MS");
}

TEST(GetUpdateDelays, FixedUnlessTheTestHookSaysOtherwise) {
  ::unsetenv("VALDRY_TEST_UPDATE_DELAYS");
  EXPECT_EQ(GetUpdateDelays().first, std::chrono::seconds(15));
  EXPECT_EQ(GetUpdateDelays().period, std::chrono::minutes(30));
  // The value needs two positive whole numbers separated by a comma, and one bad part discards
  // both: "5,x" leaves the first delay at 15 seconds and does not make it 5 ms.
  for (const char* bad : {"", "5", "5,", ",5", "0,5", "-1,5", "5,x", "5;6"}) {
    ::setenv("VALDRY_TEST_UPDATE_DELAYS", bad, 1);
    EXPECT_EQ(GetUpdateDelays().first, std::chrono::seconds(15)) << bad;
  }
#ifdef VALDRY_TEST_HOOKS
  ::setenv("VALDRY_TEST_UPDATE_DELAYS", "50,100", 1);
  // The number before the comma is the first delay and the one after it the period, both in
  // milliseconds.
  EXPECT_EQ(GetUpdateDelays().first, std::chrono::milliseconds(50));
  EXPECT_EQ(GetUpdateDelays().period, std::chrono::milliseconds(100));
#endif
  ::unsetenv("VALDRY_TEST_UPDATE_DELAYS");
}

}  // namespace
}  // namespace valdry::app
