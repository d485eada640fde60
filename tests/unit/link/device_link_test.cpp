// The device link's run loop, watchdog, publication and dispatch against a fake MQTT network,
// a fake device-initialisation endpoint and the real credential store in a temporary data home.
#include "link/device_link.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/settings.h"
#include "console/figlet.h"
#include "fakes.h"
#include "link/device_link_impl.h"
#include "link/device_link_internal.h"
#include "link/envelope.h"
#include "link/identity_map.h"
#include "link/journal.h"
#include "net/http/fake_http.h"

namespace valdry::link {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;
using testing::FakeNet;
using testing::LogCapture;
using testing::Outcome;
using testing::Publication;
using Reply = net::http::testing::Reply;

// The credential store resolves its data home once per process: point it at a fresh
// temporary directory before any test runs.
const std::string kDataHome = [] {
  // mkdtemp rewrites the six X characters in place, so dir holds the real directory name by the
  // time setenv and the return read it.
  std::string dir = (std::filesystem::temp_directory_path() / "valdry-mqtt-test-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) std::abort();
  // The last argument replaces a value already in the environment; without it the tests would work
  // in whatever data home the caller has set.
  setenv("XDG_DATA_HOME", dir.c_str(), 1);
  return dir;
}();

// A file that cannot be opened gives an empty string and no error, so a missing file shows up as a
// failed comparison in the test.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// An action that records its payloads and answers with `error` when set.
class RecordingAction : public actions::Action {
 public:
  RecordingAction(std::string name, std::optional<std::string> error = {})
      : name_(std::move(name)), error_(std::move(error)) {}
  // The payload is recorded before the error is considered, so a run that fails counts as well.
  // Without that the journal test could not tell a skipped redelivery of "Broken" from a second
  // run of it.
  Result<Json> Execute(const Context&, const actions::Payload& payload) override {
    std::lock_guard lock(mu_);
    payloads_.push_back(payload);
    if (error_) return Error(*error_);
    return Json(true);
  }
  std::string Name() const override { return name_; }
  // Returns a copy made under the lock, so a test can compare it while another thread delivers the
  // next message.
  std::vector<Json> Payloads() const {
    std::lock_guard lock(mu_);
    return payloads_;
  }

 private:
  std::string name_;
  std::optional<std::string> error_;
  mutable std::mutex mu_;
  std::vector<Json> payloads_;
};

// The default answer of fetch_: a complete record, which a first start stores as dev1 / user1 /
// pw1 / ABC123.
constexpr const char* kCredentials =
    R"({"id":"dev1","username":"user1","password":"pw1","short_code":"ABC123"})";

// Runs one DeviceLink on its own thread against the fakes. Callbacks on that side write the
// recording members under mu_; cv_ announces a new status and the end of Run, nothing else, so
// other changes have to be awaited through the fake network, the log capture or Eventually.
class DeviceLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_log_ = applog::Default();
    applog::SetDefault(logs_);
    // Naming the app after the test gives each test its own credential file and journal within the
    // shared data home.
    app_ = std::string("valdry-test-") +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(app_.begin(), app_.end(), '/', '-');  // a parameterised test's "Name/1"
    // The data home lasts as long as the process, so a test that is repeated would otherwise start
    // with the record of its previous run.
    ASSERT_TRUE(config::Remove(app_).ok());
  }

  void TearDown() override {
    // Many tests end with Run still going, and a failed ASSERT can leave it so at any point. The
    // thread has to be joined before the sink is put back and the members it uses are destroyed.
    if (runner_.joinable()) (void)Stop();
    applog::SetDefault(previous_log_);
  }

  // The functions made here capture the fixture, so the fixture has to outlive the link built from
  // them. A test that needs a different dependency changes the returned struct before passing it
  // to DeviceLink::New.
  Dependencies Deps() {
    Dependencies deps;
    deps.new_broker_link = net_.Factory();
    // Each call makes a new fake client, and http_ refers to the latest one, which belongs to the
    // link made last.
    deps.http = http_ = std::make_shared<net::http::testing::FakeClient>(
        [this](const net::http::Request& request) -> Result<Reply> {
          {
            // The lock covers the record alone: fetch_ runs without it, so an answer may take its
            // time or lock mu_ itself.
            std::lock_guard lock(mu_);
            requests_.push_back(request.url);
          }
          return fetch_(request);
        });
    deps.list_printers = [] { return std::vector<std::string>{"Laser", "PDF"}; };
    deps.is_raspberry_pi = [this] { return raspberry_pi_; };
    deps.run_command = [this](const std::vector<std::string>& argv) {
      std::lock_guard lock(mu_);
      commands_.push_back(argv);
    };
    deps.console = [this](std::string_view text) {
      std::lock_guard lock(mu_);
      console_ += text;
    };
    // Stands in for the pauses between attempts: it records the delay asked for but waits 1 ms, so
    // a back-off of minutes can be checked at once. The call numbered max_waits_ ends Run instead
    // of waiting, which bounds the number of attempts.
    deps.sleep = [this](const Context& ctx, std::chrono::milliseconds delay) -> Result<void> {
      std::size_t waits = 0;
      {
        std::lock_guard lock(mu_);
        delays_.push_back(delay);
        waits = delays_.size();
      }
      if (waits >= max_waits_) {
        // Run's context is built on stop_'s token, so after this request ctx.Err() reports the
        // cancellation. The request is made after mu_ is released, because stop callbacks run on
        // the requesting thread.
        stop_.request_stop();
        return ctx.Err();
      }
      return ctx.Sleep(1ms);
    };
    // Five ticks of 20 ms make up the stall limit of 100 ms. Tests that expect the watchdog to
    // stay quiet count ticks against this ratio, so change both values together.
    deps.timing.watchdog_tick = 20ms;
    deps.timing.stall_limit = 100ms;
    deps.timing.forced_connect_wait = 200ms;
    // Short bounds let the timeout test reach both a connect and a publication that are never
    // answered within a fraction of a second.
    deps.timing.publish_connect_wait = 100ms;
    deps.timing.publish_wait = 100ms;
    deps.timing.bluetooth_pause = 1ms;
    return deps;
  }

  Options Opts() {
    Options options;
    options.app_name = app_;
    options.device_type = DeviceType{10};
    options.logs = true;
    // The link shares these two objects with the fixture, so the tests can read the recorded
    // payloads while the link is using the actions.
    options.actions = {print_, failing_};
    options.broker = BrokerAddress{.host = "broker.test", .port = 1884};
    // The notification is what WaitForStatuses waits for; the claim and short-code callbacks below
    // give none, so tests read their records after the delivery has returned.
    options.on_status = [this](const std::string& status) {
      std::lock_guard lock(mu_);
      statuses_.push_back(status);
      cv_.notify_all();
    };
    options.on_claimed = [this](const std::string& first, const std::string& last) {
      std::lock_guard lock(mu_);
      // The bar keeps the two names apart, so that a claim without names is still visible, as "|".
      claims_.push_back(first + "|" + last);
    };
    options.on_short_code = [this](const std::string& code) {
      std::lock_guard lock(mu_);
      codes_.push_back(code);
    };
    return options;
  }

  void Start() {
    // A test that needs its own options or dependencies sets client_ first, and a second start
    // within a test reuses the link unless client_ was reset.
    if (!client_) {
      auto made = DeviceLink::New(Opts(), Deps());
      ASSERT_TRUE(made.ok()) << made.error().Text();
      client_ = std::move(*made);
    }
    // Before a second start the previous run must have been joined and stop_ and result_ renewed:
    // a stop_ that was already requested would end Run at once, and an old result_ would satisfy
    // WaitForEnd before the new run is over.
    runner_ = std::jthread([this] {
      auto result = client_->Run(Context(stop_.get_token()));
      std::lock_guard lock(mu_);
      result_ = std::move(result);
      cv_.notify_all();
    });
  }

  // Ends Run and returns its result.
  Result<void> Stop() {
    // Asking again is harmless when the fake sleep has already requested the stop, which is why
    // WaitForEnd can finish through this method too.
    stop_.request_stop();
    // The thread stores result_ before it ends, so the value is present after the join. Call Stop
    // once per Start: joining a thread that was already joined throws.
    runner_.join();
    std::lock_guard lock(mu_);
    return *result_;
  }

  // Waits until Run returned by itself (the fake sleep stops it after max_waits_ waits).
  Result<void> WaitForEnd() {
    std::unique_lock lock(mu_);
    // On a timeout the test is marked as failed, but the method goes on to Stop, so that Run is
    // still ended and joined.
    EXPECT_TRUE(cv_.wait_for(lock, 10s, [&] { return result_.has_value(); }));
    // Stop locks mu_ itself, and the runner needs it to store its result, so holding the lock
    // across the call would deadlock.
    lock.unlock();
    return Stop();
  }

  // Waits for at least count statuses and returns false after 5 s. It does not rule out further
  // ones, so tests compare Statuses() afterwards, often after a few more watchdog ticks.
  bool WaitForStatuses(std::size_t count) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return statuses_.size() >= count; });
  }

  std::vector<std::string> Statuses() {
    std::lock_guard lock(mu_);
    return statuses_;
  }

  // Starts the client and waits until it is connected and subscribed.
  // Starts the link with the long-lived connection's first connect never answered (the
  // refresh's short one succeeds), and waits until that connect is under way.
  void StartWhileTheFirstConnectRetries() {
    // An empty Outcome is an answer that never comes, and Ok() is success. The option
    // connect_retry tells the two connections apart: it is set on the long-lived one and not on
    // the refresh's.
    net_.connect = [](const net::mqtt::Options& o) {
      return o.connect_retry ? Outcome() : Outcome(Ok());
    };
    Start();
    // Session 0 is the refresh's and session 1 the long-lived one. The size is tested first, so
    // that s[1] exists when it is read.
    ASSERT_TRUE(net_.WaitFor([](FakeNet& n) {
      auto s = n.Sessions();
      return s.size() == 2 && s[1].connects == 1;
    }));
  }

  void StartConnected() {
    Start();
    // The fake network signals the subscription, but nothing signals the link's own Listening()
    // flag, so that one is polled afterwards.
    ASSERT_TRUE(net_.WaitFor([](FakeNet& n) { return !n.Subscriptions().empty(); }));
    ASSERT_TRUE(Eventually([&] { return client_->Listening(); }));
  }

  // Polls `ready` until it holds or 5 s passed: for state the fakes cannot signal.
  static bool Eventually(const std::function<bool()>& ready) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // The condition is tested again after every pause and before the deadline, so a state reached
    // during the last pause still counts.
    while (!ready()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  std::string StoreFile() { return *config::Path(app_); }

  // Tests that need an empty log put a new capture here and must also pass it to
  // applog::SetDefault, which otherwise keeps writing to the old one.
  std::shared_ptr<LogCapture> logs_ = std::make_shared<LogCapture>();
  std::shared_ptr<const applog::Sink> previous_log_;
  std::string app_;
  FakeNet net_;
  std::shared_ptr<RecordingAction> print_ = std::make_shared<RecordingAction>("Print");
  std::shared_ptr<RecordingAction> failing_ =
      std::make_shared<RecordingAction>("Broken", std::string("printer on fire"));
  std::shared_ptr<net::http::testing::FakeClient> http_;
  // Called on Run's thread without mu_, so a test replaces it before Start or after the previous
  // run was joined. The same holds for max_waits_.
  std::function<Result<Reply>(const net::http::Request&)> fetch_ =
      [](const net::http::Request&) -> Result<Reply> {
    return Reply{200, kCredentials};
  };
  bool raspberry_pi_ = false;
  // Large enough that a test which ends Run itself does not come near it; the back-off tests lower
  // it to the number of delays they want to see.
  std::size_t max_waits_ = 1000;

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::string> requests_;
  std::vector<std::vector<std::string>> commands_;
  std::string console_;
  std::vector<std::chrono::milliseconds> delays_;
  std::vector<std::string> statuses_, claims_, codes_;
  // Empty while Run is going, which is how WaitForEnd tells whether it has returned.
  std::optional<Result<void>> result_;

  std::stop_source stop_;
  // Declared after the fakes and records, so it is destroyed before them: the link's callbacks
  // refer to those members.
  std::unique_ptr<DeviceLink> client_;
  // The last member is destroyed first, so the thread is joined while the link, the stop source
  // and the records it uses still exist.
  std::jthread runner_;
};

TEST_F(DeviceLinkTest, NewRequiresAnAppNameAndFillsBrokerDefaults) {
  auto refused = DeviceLink::New(Options{}, Deps());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "AppName is required");

  Options options = Opts();
  // Without a broker in the options the link takes the one from GetSettings(), which the last line
  // of this test compares with the first session's address.
  options.broker.reset();
  auto made = DeviceLink::New(options, Deps());
  ASSERT_TRUE(made.ok());
  client_ = std::move(*made);
  // New reads no credentials and opens no connection; both are left to Run.
  EXPECT_FALSE(client_->Store().has_value());
  EXPECT_FALSE(client_->Listening());
  EXPECT_EQ(client_->Identity().app_name, app_);
  EXPECT_EQ(client_->Identity().device_type, 10);
  const auto loaded = logs_->Find("loaded action");
  ASSERT_EQ(loaded.size(), 2u);  // in list order
  EXPECT_EQ(loaded[0].attrs.at("name"), "Print");
  EXPECT_EQ(loaded[1].attrs.at("name"), "Broken");

  // Saved after New and before Run, so the start below needs no registration and goes straight to
  // its first session.
  ASSERT_TRUE((config::Store{"dev1", "user1", "pw1", ""}.Save(app_)).ok());
  Start();
  ASSERT_TRUE(net_.WaitFor([](FakeNet& n) { return !n.Sessions().empty(); }));
  EXPECT_EQ(net_.Sessions()[0].options.broker, GetSettings().broker);
}

TEST_F(DeviceLinkTest, FirstStartRegistersPublishesTheRefreshAndConnects) {
  fetch_ = [](const net::http::Request&) -> Result<Reply> {
    // A complete JSON object is followed by other text, so decoding has to end with the first
    // value instead of demanding the end of the body.
    return Reply{200, std::string(kCredentials) + " trailing text is not read"};
  };
  StartConnected();

  // The request: the identity as the form-encoded query.
  std::vector<std::string> requests;
  {
    // Run is still going, so the list is copied under the lock and checked afterwards.
    std::lock_guard lock(mu_);
    requests = requests_;
  }
  ASSERT_EQ(requests.size(), 1u);
  // The expected query comes from the link's own identity, so this line fixes the host, the path
  // and the encoding; the device type is checked by its literal value below.
  EXPECT_EQ(requests[0], "https://" + GetSettings().init_host + "/api/device/init/?" +
                             DeviceInitQuery(identityMap(client_->Identity())));
  EXPECT_THAT(requests[0], HasSubstr("&device_type=10"));

  // The stored record, readable by its owner only.
  const config::Store expected{"dev1", "user1", "pw1", "ABC123"};
  EXPECT_EQ(client_->Store(), expected);
  EXPECT_EQ(ReadFile(StoreFile()), config::Encode(expected));
  struct stat st {};
  ASSERT_EQ(stat(StoreFile().c_str(), &st), 0);
#ifndef _WIN32  // Windows files have no mode bits
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif

  // The refresh on a short-lived session that keeps the device's stored session.
  const auto sessions = net_.Sessions();
  // The order is part of the contract: the refresh has its own session first, and the long-lived
  // one is opened after it succeeded.
  ASSERT_EQ(sessions.size(), 2u);
  const net::mqtt::Options& brief = sessions[0].options;
  EXPECT_EQ(brief.broker.host, "broker.test");
  EXPECT_EQ(brief.broker.port, 1884);
  EXPECT_EQ(brief.client_id, "dev1");
  EXPECT_EQ(brief.username, "user1");
  EXPECT_EQ(brief.password, "pw1");
  // Both sessions use the client id dev1. In MQTT a clean session makes the broker drop the state
  // it holds for that id, so a clean refresh would lose the subscription and the messages queued
  // for the device.
  EXPECT_FALSE(brief.clean_session);
  // The brief session neither retries nor reconnects, so a failure comes back to the run loop,
  // which decides between registering again and backing off.
  EXPECT_FALSE(brief.connect_retry);
  EXPECT_FALSE(brief.auto_reconnect);
  EXPECT_EQ(brief.connect_timeout, 10s);
  // Without a handler the brief connection does not subscribe and does not report "connected";
  // that is left to the long-lived one.
  EXPECT_FALSE(brief.on_connect);
  EXPECT_THAT(sessions[0].disconnects, ElementsAre(200ms));

  // The refresh is the identity plus the printer names from the fake list, so the count logged
  // further down is 2.
  Json refresh = identityMap(client_->Identity());
  refresh["printers"] = {"Laser", "PDF"};
  const auto publications = net_.Publications();
  ASSERT_EQ(publications.size(), 1u);
  EXPECT_EQ(publications[0].topic, "backend/dev1/10/publish");
  EXPECT_EQ(publications[0].qos, 2);
  EXPECT_FALSE(publications[0].retained);
  EXPECT_EQ(publications[0].payload,
            *EncodeEnvelope(Envelope{"company_device.RefreshDevice", refresh}));
  // The start is also written out by hand, because the comparison above would accept any key order
  // that the encoder produces.
  EXPECT_THAT(publications[0].payload,
              StartsWith(R"({"action":"company_device.RefreshDevice","payload":{"app_name":)"));

  // The long-lived session with its settings, subscribed on connect.
  const net::mqtt::Options& lasting = sessions[1].options;
  EXPECT_EQ(lasting.client_id, "dev1");
  // The broker keeps the subscription and the queued QoS 1 and 2 messages while the agent is away,
  // and the journal tests build on such redeliveries.
  EXPECT_FALSE(lasting.clean_session);
  EXPECT_EQ(lasting.keep_alive, 15s);
  EXPECT_EQ(lasting.ping_timeout, 5s);
  EXPECT_EQ(lasting.connect_timeout, 30s);
  EXPECT_EQ(lasting.write_timeout, 10s);
  EXPECT_TRUE(lasting.auto_reconnect);
  EXPECT_EQ(lasting.max_reconnect_delay, 30s);
  // Retrying is left to the session here, so the run loop does not see a failed first connect. The
  // fake hooks in this file also use this flag to recognise the long-lived session.
  EXPECT_TRUE(lasting.connect_retry);
  EXPECT_EQ(lasting.connect_retry_interval, 5s);
  EXPECT_THAT(net_.Subscriptions(), ElementsAre("device/dev1/incoming qos=2"));
  EXPECT_THAT(Statuses(), ElementsAre("connected"));
  EXPECT_TRUE(client_->Listening());

  std::vector<std::string> messages;
  // The lines for loaded actions come from New and are left out, so what remains is the sequence
  // of one first start, checked in its exact order.
  for (const auto& r : logs_->Records()) {
    if (r.message != "loaded action") messages.push_back(r.message);
  }
  EXPECT_THAT(messages, ElementsAre("requesting MQTT credentials", "stored credentials",
                                    "publishing refresh", "connected to broker", "status"));
  EXPECT_EQ(logs_->Find("stored credentials")[0].attrs.at("user"), "user1");
  EXPECT_EQ(logs_->Find("publishing refresh")[0].attrs.at("printers"), "2");
  EXPECT_EQ(logs_->Find("status")[0].attrs.at("msg"), "connected");

  // Ending the context disconnects with a grace time and returns the cancellation.
  auto ended = Stop();
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().Text(), "context canceled");
  EXPECT_THAT(net_.Sessions()[1].disconnects, ElementsAre(250ms));
}

TEST_F(DeviceLinkTest, LaterStartLoadsTheStoredCredentialsWithoutARequest) {
  // The id differs from the dev1 that fetch_ would hand out, so the topic below shows that the
  // stored record was the one used.
  ASSERT_TRUE((config::Store{"dev7", "user7", "pw7", ""}.Save(app_)).ok());
  StartConnected();
  EXPECT_TRUE(requests_.empty());
  const auto loaded = logs_->Find("loaded credentials");
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].attrs.at("user"), "user7");
  EXPECT_THAT(net_.Subscriptions(), ElementsAre("device/dev7/incoming qos=2"));
}

TEST_F(DeviceLinkTest, RefusedCredentialsRegisterOnceThenOnlyBackOff) {
  // The count goes into the id of each answer, so the record left in the file shows which
  // registration wrote it.
  int registrations = 0;
  fetch_ = [&](const net::http::Request&) -> Result<Reply> {
    ++registrations;
    return Reply{200, R"({"id":"dev)" + std::to_string(registrations) +
                          R"(","username":"u","password":"p"})"};
  };
  net_.connect = [](const net::mqtt::Options&) {
    // The refusal is wrapped as a real connect would report it; it must be recognised by the code
    // that the wrapping keeps.
    return Outcome(Error::Wrap(
        "connect", Error("not Authorized", std::string(net::mqtt::kErrRefusedNotAuthorized))));
  };
  max_waits_ = 6;
  Start();
  auto ended = WaitForEnd();
  EXPECT_EQ(ended.error().Text(), "context canceled");

  // The first refusal registers again at once and without a pause. The second one, for dev2,
  // starts the back-off, so new credentials are not requested over and over from the endpoint.
  EXPECT_EQ(registrations, 2);
  EXPECT_EQ(logs_->Find("credentials rejected, re-registering once").size(), 1u);
  EXPECT_EQ(config::Load(app_)->id, "dev2");  // the second registration's record stays
  // The delay doubles from 5 s and stays at 80 s once it gets there: 5, 10, 20, 40, 80, 80.
  EXPECT_THAT(delays_, ElementsAre(5s, 10s, 20s, 40s, 80s, 80s));
  const auto failures = logs_->Find("mqtt loop failed");
  // One more than the six waits, because the first failure led to the new registration and not to
  // a pause.
  ASSERT_EQ(failures.size(), 7u);
  EXPECT_EQ(failures[0].attrs.at("err"), "publish refresh: connect: not Authorized");
  // The refresh is the first thing to connect, so while it is refused no long-lived session is
  // created.
  for (const auto& session : net_.Sessions()) EXPECT_FALSE(session.options.connect_retry);
  EXPECT_TRUE(Statuses().empty());
}

TEST_F(DeviceLinkTest, UnreachableBrokerBacksOffWithoutStatusOrLongLivedConnection) {
  ASSERT_TRUE((config::Store{"dev1", "user1", "pw1", ""}.Save(app_)).ok());
  net_.connect = [](const net::mqtt::Options&) {
    // A plain error without a refusal code says nothing about the credentials, so the link must
    // keep them and back off from the first failure on.
    return Outcome(Error("dial tcp 127.0.0.1:1: connection refused"));
  };
  max_waits_ = 4;
  Start();
  (void)WaitForEnd();
  EXPECT_THAT(delays_, ElementsAre(5s, 10s, 20s, 40s));
  EXPECT_TRUE(requests_.empty());
  EXPECT_TRUE(logs_->Find("credentials rejected, re-registering once").empty());
  EXPECT_EQ(logs_->Find("mqtt loop failed")[0].attrs.at("err"),
            "publish refresh: dial tcp 127.0.0.1:1: connection refused");
  for (const auto& session : net_.Sessions()) {
    EXPECT_FALSE(session.options.connect_retry);
    // The grace time is zero because the connect failed; after a successful connect the brief
    // session is closed with 200 ms.
    EXPECT_THAT(session.disconnects, ElementsAre(0ms));  // nothing stays open
  }
  EXPECT_TRUE(Statuses().empty());
}

TEST_F(DeviceLinkTest, EnsureCredentialsFailuresAreLoggedAndWriteNothing) {
  struct Case {
    std::function<Result<Reply>(const net::http::Request&)> answer;
    std::string error;  // the logged "err", or its start when it ends with "..."
  };
  const Case cases[] = {
      {[](const net::http::Request&) -> Result<Reply> {
         return Reply{404, "no"};
       },
       "device init: status 404"},
      // The status is judged before the body: a large error page is not read.
      {[](const net::http::Request&) -> Result<Reply> {
         // The 3 MiB body is above the limit of 1 MiB, so reading it first would give the size
         // error instead of the status.
         return Reply{404, std::string(3 << 20, 'x')};
       },
       "device init: status 404"},
      // A failure while the body of a 200 answer arrives is one of decoding it.
      {[](const net::http::Request&) -> Result<Reply> {
         // The third field breaks the transfer off after the partial body, so the read error has
         // to win over the incomplete JSON.
         return Reply{200, R"({"id":"dev1",)", "connection reset by peer"};
       },
       "decode init response: connection reset by peer"},
      {[](const net::http::Request&) -> Result<Reply> {
         // One byte more than the limit: 1048576 + 1. Spaces are valid JSON whitespace, so it is
         // the size and not the syntax that is refused.
         return Reply{200, std::string((1 << 20) + 1, ' ')};
       },
       "decode init response: response body larger than 1048576 bytes"},
      {[](const net::http::Request&) -> Result<Reply> {
         // The text after the prefix is the JSON parser's own, so only the start is compared, here
         // and for the wrong type below.
         return Reply{200, "<html>"};
       },
       "decode init response: ..."},
      {[](const net::http::Request&) -> Result<Reply> {
         return Reply{200, R"({"id": 7})"};
       },
       "decode init response: ..."},
      {[](const net::http::Request&) -> Result<Reply> {
         return Error("connection refused", std::string(net::http::kErrTransport));
       },
       "device init: connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Each case needs a fresh log, stop source, link and result, since the previous case ended
    // with the stop requested and the result set. The old link can go because WaitForEnd has
    // joined its thread.
    logs_ = std::make_shared<LogCapture>();
    applog::SetDefault(logs_);
    stop_ = std::stop_source();
    client_.reset();
    result_.reset();
    // The fake sleep counts the entries of this list, so clearing it gives every case its full two
    // waits.
    delays_.clear();
    fetch_ = c.answer;
    max_waits_ = 2;
    Start();
    (void)WaitForEnd();
    const auto failures = logs_->Find("ensure credentials failed");
    ASSERT_EQ(failures.size(), 2u);  // and the loop went on after the first
    const std::string& err = failures[0].attrs.at("err");
    if (c.error.ends_with("...")) {
      EXPECT_THAT(err, StartsWith(c.error.substr(0, c.error.size() - 3)));
    } else {
      EXPECT_EQ(err, c.error);
    }
    // A failed registration leaves no file and no record in memory, so the next attempt registers
    // again.
    EXPECT_FALSE(config::Exists(app_));
    EXPECT_FALSE(client_->Store().has_value());
    EXPECT_TRUE(net_.Sessions().empty());
    // Holds for the two cases with status 404: their error is decided from the status line, so no
    // byte of the body may have been read.
    if (c.error.find("status") != std::string::npos) {
      EXPECT_EQ(http_->BodyBytes(), 0u);
    }
  }
}

TEST_F(DeviceLinkTest, UnreadableStoreFileIsKeptAndRetriedWithoutRegistering) {
  // StoreFile() dereferences the path's result, so the result is checked here first.
  ASSERT_TRUE(config::Path(app_).ok());
  // The temporary stream is closed at the end of this statement, so the text is in the file before
  // Run reads it.
  std::ofstream(StoreFile()) << "{not json";
  max_waits_ = 2;
  Start();
  (void)WaitForEnd();
  const auto failures = logs_->Find("ensure credentials failed");
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_THAT(failures[0].attrs.at("err"), StartsWith("load config: "));
  // A registration would replace the file, and with it credentials that might still be recovered
  // by hand.
  EXPECT_TRUE(requests_.empty());
  EXPECT_EQ(ReadFile(StoreFile()), "{not json");
}

TEST_F(DeviceLinkTest, IncompleteCredentialsAreNoCredentialsAndNoRefusal) {
  // The record loads without an error but has no password, so it counts as present, and no
  // registration follows.
  ASSERT_TRUE((config::Store{"dev1", "user1", "", ""}.Save(app_)).ok());
  max_waits_ = 3;
  Start();
  (void)WaitForEnd();
  const auto failures = logs_->Find("mqtt loop failed");
  // Three failures for three waits: each attempt backs off, unlike a refusal by the broker, which
  // would register again once without a pause.
  ASSERT_EQ(failures.size(), 3u);
  EXPECT_EQ(failures[0].attrs.at("err"), "no credentials");
  EXPECT_TRUE(requests_.empty());
  EXPECT_TRUE(net_.Sessions().empty());
}

TEST_F(DeviceLinkTest, PublicationTimeoutsEndTheAttempt) {
  ASSERT_TRUE((config::Store{"dev1", "user1", "pw1", ""}.Save(app_)).ok());
  net_.connect = [](const net::mqtt::Options&) { return Outcome(); };  // never answers
  // One wait is one attempt, so each of the two runs in this test leaves exactly one session
  // behind.
  max_waits_ = 1;
  Start();
  (void)WaitForEnd();
  EXPECT_EQ(logs_->Find("mqtt loop failed").at(0).attrs.at("err"),
            "publish refresh: publish connect timeout");
  // The connection never came up, so it is closed without a grace time. In the second half it is
  // up when the publication times out, and the close gets 200 ms.
  EXPECT_THAT(net_.Sessions().at(0).disconnects, ElementsAre(0ms));

  logs_ = std::make_shared<LogCapture>();
  applog::SetDefault(logs_);
  stop_ = std::stop_source();
  // The link itself is kept, so the second run also shows that Run can be started again on the
  // same object.
  result_.reset();
  delays_.clear();
  net_.connect = [](const net::mqtt::Options&) { return Outcome(Ok()); };
  net_.publish = [](const Publication&) { return Outcome(); };
  Start();
  (void)WaitForEnd();
  EXPECT_EQ(logs_->Find("mqtt loop failed").at(0).attrs.at("err"),
            "publish refresh: publish timeout");
  // The fake network keeps the sessions of both runs, so index 1 is the second run's refresh.
  EXPECT_THAT(net_.Sessions().at(1).disconnects, ElementsAre(200ms));
}

TEST_F(DeviceLinkTest, EndingTheContextEndsAConnectThatIsStillRetrying) {
  ASSERT_TRUE((config::Store{"dev1", "user1", "pw1", ""}.Save(app_)).ok());
  StartWhileTheFirstConnectRetries();
  auto ended = Stop();
  EXPECT_EQ(ended.error().Text(), "context canceled");
  // The long-lived session is closed with the usual 250 ms although its connect was never
  // answered, so the retries do not go on after Run has returned.
  EXPECT_THAT(net_.Sessions()[1].disconnects, ElementsAre(250ms));
  EXPECT_TRUE(Statuses().empty());
}

TEST_F(DeviceLinkTest, LostConnectionIsDisconnectedUntilTheNextConnectionIsUp) {
  ASSERT_TRUE((config::Store{"dev1", "user1", "pw1", ""}.Save(app_)).ok());
  StartConnected();
  // Runs the connection-lost handler, in contrast to SetLinkState in the next test, which changes
  // the state without telling the link.
  net_.LoseConnection(Error("EOF"));
  EXPECT_EQ(logs_->WaitFor("connection lost").at(0).attrs.at("err"), "EOF");
  EXPECT_FALSE(client_->Listening());
  // The link is reconnecting by itself: watchdog ticks meanwhile report nothing.
  const int seen = net_.WatchdogTicks();
  // Counting ticks from a known value proves that the watchdog has looked at the lost connection
  // several times before the statuses are compared.
  ASSERT_TRUE(net_.WaitFor([&](FakeNet& n) { return n.WatchdogTicks() >= seen + 3; }));
  EXPECT_THAT(Statuses(), ElementsAre("connected", "disconnected"));
  EXPECT_FALSE(client_->Listening());

  net_.Reconnect();
  EXPECT_EQ(logs_->WaitFor("connected to broker", 2).size(), 2u);
  // The subscription is made in the on-connect handler, so each new connection brings another one.
  EXPECT_THAT(net_.Subscriptions(),
              ElementsAre("device/dev1/incoming qos=2", "device/dev1/incoming qos=2"));
  EXPECT_TRUE(client_->Listening());
  const int after = net_.WatchdogTicks();
  ASSERT_TRUE(net_.WaitFor([&](FakeNet& n) { return n.WatchdogTicks() >= after + 2; }));
  // The handler has reported the new connection, and the two ticks since must not have reported it
  // a second time.
  EXPECT_THAT(Statuses(), ElementsAre("connected", "disconnected", "connected"));
}

TEST_F(DeviceLinkTest, WatchdogReportsAConnectionThatWentDownUnannounced) {
  ASSERT_TRUE((config::Store{"dev1", "user1", "pw1", ""}.Save(app_)).ok());
  StartConnected();
  // Down without the connection-lost handler having run (yet): the next tick tells.
  net_.SetLinkState(FakeNet::LinkState::kReconnecting);
  ASSERT_TRUE(WaitForStatuses(2));
  EXPECT_THAT(Statuses(), ElementsAre("connected", "disconnected"));
  EXPECT_FALSE(client_->Listening());
  // After the watchdog has reported the loss, further ticks in the same state must stay silent.
  const int seen = net_.WatchdogTicks();
  ASSERT_TRUE(net_.WaitFor([&](FakeNet& n) { return n.WatchdogTicks() >= seen + 2; }));
  EXPECT_THAT(Statuses(), ElementsAre("connected", "disconnected"));
}

TEST_F(DeviceLinkTest, FailedSubscriptionStillCountsAsListening) {
  ASSERT_TRUE((config::Store{"dev1", "user1", "pw1", ""}.Save(app_)).ok());
  // The refused attempt is still listed by the fake, which is what StartConnected waits for.
  net_.subscribe = [](const std::string&) { return Result<void>(Error("subscription refused")); };
  StartConnected();
  EXPECT_EQ(logs_->WaitFor("subscribe failed").at(0).attrs.at("err"), "subscription refused");
  // Listening() follows the connection and not the outcome of the subscription, so a refused one
  // is logged but changes no status.
  EXPECT_TRUE(client_->Listening());
  EXPECT_THAT(Statuses(), ElementsAre("connected"));
}

TEST_F(DeviceLinkTest, WatchdogForcesAReconnectOnceTheSessionStoppedTrying) {
  ASSERT_TRUE((config::Store{"dev1", "user1", "pw1", ""}.Save(app_)).ok());
  StartConnected();
  // Atomic because the connect hook reads it on the link's side while the test changes it.
  std::atomic<bool> refuse{true};
  net_.connect = [&refuse](const net::mqtt::Options& o) {
    return o.connect_retry && refuse ? Outcome(Error("connection refused")) : Outcome(Ok());
  };
  // A stopped session no longer reconnects by itself, unlike kReconnecting, so after the stall
  // limit the watchdog has to open the connection.
  net_.SetLinkState(FakeNet::LinkState::kStopped);
  ASSERT_TRUE(WaitForStatuses(2));
  EXPECT_EQ(Statuses()[1], "disconnected");
  EXPECT_TRUE(Eventually([&] { return !client_->Listening(); }));
  logs_->WaitFor("mqtt client stuck disconnected, forcing reconnect");
  EXPECT_EQ(logs_->WaitFor("forced reconnect failed").at(0).attrs.at("err"), "connection refused");
  // The first connect is the one from the start, so two or more mean that the watchdog tried.
  ASSERT_TRUE(net_.WaitFor([](FakeNet& n) { return n.Sessions()[1].connects >= 2; }));
  // The old connection is closed without a grace time before the forced connect, since nothing can
  // be delivered on it any more.
  EXPECT_EQ(net_.Sessions()[1].disconnects.at(0), 0ms);
  EXPECT_EQ(logs_->Find("mqtt client stuck disconnected, forcing reconnect")[0].level,
            applog::Level::kWarn);

  // The next forced reconnect succeeds: its on-connect handler reports "connected", once.
  refuse = false;
  // The watchdog sees the connection up as well, so a third status that stays the last one shows
  // that the change is reported by one of the two alone.
  ASSERT_TRUE(WaitForStatuses(3));
  EXPECT_EQ(logs_->WaitFor("connected to broker", 2).size(), 2u);
  EXPECT_TRUE(Eventually([&] { return client_->Listening(); }));
  EXPECT_THAT(Statuses(), ElementsAre("connected", "disconnected", "connected"));
}

// Shut until opened, at the latest by the OpenAtExit guard of the scope that waits on it. A
// condition variable, not a std::latch: with mingw's GCC 12 a latch's wait, built on the atomic
// wait, can miss its wake-up and hang (GCC bug 106183).
class Gate {
 public:
  // The predicate makes an early Open count and ignores spurious wake-ups. Once open, the gate
  // stays open, so later waits return at once.
  void Wait() {
    std::unique_lock lock(mu_);
    opened_.wait(lock, [this] { return open_; });
  }
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    opened_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable opened_;
  bool open_ = false;
};

// An action that runs until the test lets it end.
class HeldAction : public actions::Action {
 public:
  // Opening started tells the test that the action is inside its run; the delivering thread then
  // stays blocked until the test opens release.
  Result<Json> Execute(const Context&, const actions::Payload&) override {
    started.Open();
    release.Wait();
    return Json(true);
  }
  std::string Name() const override { return "Held"; }
  Gate started;
  Gate release;
};

// Paused for a restart: the running action is waited for (within the bound), the connection is
// closed with the bound as the grace for its acknowledgements, and nothing opens it again or
// subscribes on it until messages are resumed.
TEST_F(DeviceLinkTest, PausedMessagesWaitForTheRunningActionThenStayOffUntilResumed) {
  ASSERT_TRUE((config::Store{"dev1", "user1", "pw1", ""}.Save(app_)).ok());
  auto held = std::make_shared<HeldAction>();
  auto options = Opts();
  options.actions.push_back(held);
  auto made = DeviceLink::New(options, Deps());
  ASSERT_TRUE(made.ok());
  client_ = std::move(*made);
  StartConnected();
  EXPECT_FALSE(client_->ActionRunning());
  // The delivery does not return before the action has ended, so it needs a thread of its own
  // while the test goes on to pause the messages.
  std::jthread delivery([&] { net_.Deliver("device/dev1/incoming", R"({"action":"Held"})"); });
  held->started.Wait();
  EXPECT_TRUE(client_->ActionRunning());

  // The action is held, so this call uses up its 30 ms and answers false. Running out of time is a
  // normal result, not an error.
  auto ran_out = client_->PauseMessages(Context(), 30ms);
  ASSERT_TRUE(ran_out.ok());
  EXPECT_FALSE(*ran_out) << "the action still runs at the bound";
  auto pause =
      std::async(std::launch::async, [&] { return client_->PauseMessages(Context(), 5s); });
  // Still waiting after 100 ms shows that the second pause waits for the action and does not
  // return because messages are already paused.
  EXPECT_EQ(pause.wait_for(100ms), std::future_status::timeout);
  held->release.Open();
  auto finished = pause.get();
  ASSERT_TRUE(finished.ok());
  EXPECT_TRUE(*finished);
  delivery.join();
  EXPECT_FALSE(client_->ActionRunning());
  // Both pauses closed the connection, each with its own bound as the grace time, including the
  // one whose wait ran out.
  EXPECT_THAT(net_.Sessions()[1].disconnects, ElementsAre(30ms, 5000ms));

  // Closed on purpose: the watchdog lets more than its stall limit pass without reconnecting,
  // and a connection that comes up all the same gets no subscription.
  const int connects = net_.Sessions()[1].connects;
  const std::size_t subscriptions = net_.Subscriptions().size();
  net_.SetLinkState(FakeNet::LinkState::kStopped);
  const int ticks = net_.WatchdogTicks();
  // Fifteen ticks of 20 ms are 300 ms, three times the stall limit, in the state that makes an
  // unpaused watchdog force a reconnect.
  ASSERT_TRUE(net_.WaitFor([&](FakeNet& n) { return n.WatchdogTicks() >= ticks + 15; }));
  EXPECT_EQ(net_.Sessions()[1].connects, connects);
  EXPECT_TRUE(logs_->Find("mqtt client stuck disconnected, forcing reconnect").empty());
  net_.Reconnect();
  logs_->WaitFor("messages paused, not subscribing");
  EXPECT_EQ(net_.Subscriptions().size(), subscriptions);

  // Resumed: closed and opened afresh, with its subscription.
  client_->ResumeMessages();
  ASSERT_TRUE(net_.WaitFor([&](FakeNet& n) { return n.Subscriptions().size() > subscriptions; }));
  EXPECT_EQ(net_.Sessions()[1].disconnects.back(), 0ms);
  // Exactly one connect: resuming opens the connection itself and does not leave a second one to
  // the watchdog.
  EXPECT_EQ(net_.Sessions()[1].connects, connects + 1);
  EXPECT_TRUE(Eventually([&] { return client_->Listening(); }));
}

// Opens the gate on every way out of the scope, including an ASSERT that returns early. Otherwise
// the thread blocked in Wait would keep TearDown or a joining destructor waiting for good. The
// gate must be declared before the guard.
struct OpenAtExit {
  Gate& gate;
  ~OpenAtExit() { gate.Open(); }
};

// At the end of the process a connection that is up says goodbye: AwaitClose waits until Run
// has closed it, and no longer than its own bound when the broker does not close its end.
TEST_F(DeviceLinkTest, AwaitCloseWaitsForTheGoodbyeOfAConnectionThatIsUp) {
  ASSERT_TRUE((config::Store{"dev1", "user1", "pw1", ""}.Save(app_)).ok());
  // Shared with the hook, which stays in net_ after the test body has ended and may still be used
  // while TearDown stops Run.
  auto broker_closes = std::make_shared<Gate>();
  const OpenAtExit open_at_exit{*broker_closes};
  net_.disconnect = [broker_closes](const net::mqtt::Options& o) {
    // Blocks the long-lived session alone; the refresh's close has to pass, or the start would not
    // get as far as connecting.
    if (o.connect_retry) broker_closes->Wait();
  };
  StartConnected();
  stop_.request_stop();
  // Run has now entered the close and is held there by the gate, which is the state that
  // AwaitClose is about.
  ASSERT_TRUE(net_.WaitFor([](FakeNet& n) { return n.Sessions()[1].disconnects.size() == 1; }));

  const Context bound = Context().WithTimeout(30ms);
  client_->AwaitClose(bound);
  // The gate is shut, so the call can only have ended through its own 30 ms.
  EXPECT_TRUE(bound.Done()) << "returned before the broker closed";

  const Context later = Context().WithTimeout(10s);
  auto closed = std::async(std::launch::async, [&] { client_->AwaitClose(later); });
  EXPECT_EQ(closed.wait_for(100ms), std::future_status::timeout);
  broker_closes->Open();
  closed.get();
  // The bound of 10 s was not reached, so it was the finished close that ended the wait.
  EXPECT_FALSE(later.Done()) << "ended by its bound, not by the close";
  EXPECT_THAT(net_.Sessions()[1].disconnects, ElementsAre(250ms));
  EXPECT_EQ(Stop().error().Text(), "context canceled");
}

// A connection that is down when the process ends has no goodbye to send: AwaitClose returns
// at once, also while Run is still closing the link (its close blocks here until the end).
enum class LinkAtEnd { kNoCredentials, kFirstConnect, kReconnecting, kStoppedTrying };

// The parameter is the state in which the process ends; the rest comes from the shared fixture, so
// the same body runs once for each state.
class DeviceLinkEndTest : public DeviceLinkTest, public ::testing::WithParamInterface<LinkAtEnd> {};

TEST_P(DeviceLinkEndTest, AwaitCloseWaitsForNothingWithoutAConnection) {
  auto broker_closes = std::make_shared<Gate>();
  const OpenAtExit open_at_exit{*broker_closes};
  net_.disconnect = [broker_closes](const net::mqtt::Options& o) {
    if (o.connect_retry) broker_closes->Wait();
  };
  // Without a stored record Run tries to register, which fetch_ refuses below, so this state never
  // gets to a session.
  if (GetParam() != LinkAtEnd::kNoCredentials) {
    ASSERT_TRUE((config::Store{"dev1", "user1", "pw1", ""}.Save(app_)).ok());
  }
  switch (GetParam()) {
    case LinkAtEnd::kNoCredentials:
      fetch_ = [](const net::http::Request&) -> Result<Reply> {
        return Error("device init: connection refused");
      };
      Start();
      // A recorded delay means that the first registration has failed and the loop has gone on to
      // its back-off.
      ASSERT_TRUE(Eventually([&] {
        std::lock_guard lock(mu_);
        return !delays_.empty();
      }));
      break;
    case LinkAtEnd::kFirstConnect:
      net_.SetLinkState(FakeNet::LinkState::kReconnecting);
      StartWhileTheFirstConnectRetries();
      break;
    case LinkAtEnd::kReconnecting:
      StartConnected();
      // The link has been told of the loss here, while in the next state only the fake's link
      // state says that the connection is down.
      net_.LoseConnection(Error("EOF"));
      break;
    case LinkAtEnd::kStoppedTrying:
      StartConnected();
      net_.SetLinkState(FakeNet::LinkState::kStopped);
      break;
  }
  stop_.request_stop();
  if (GetParam() != LinkAtEnd::kNoCredentials) {
    // Makes sure that Run stands in the blocked close; AwaitClose would otherwise be tested before
    // there was anything to wait for. Without credentials there is no session 1 to look at.
    ASSERT_TRUE(net_.WaitFor([](FakeNet& n) { return n.Sessions()[1].disconnects.size() == 1; }));
  }
  const Context bound = Context().WithTimeout(10s);
  client_->AwaitClose(bound);
  EXPECT_FALSE(bound.Done()) << "waited for its bound";
  // Opened before Stop, which joins the thread that the gate is holding.
  broker_closes->Open();
  EXPECT_EQ(Stop().error().Text(), "context canceled");
}

INSTANTIATE_TEST_SUITE_P(LinkStates, DeviceLinkEndTest,
                         ::testing::Values(LinkAtEnd::kNoCredentials, LinkAtEnd::kFirstConnect,
                                           LinkAtEnd::kReconnecting, LinkAtEnd::kStoppedTrying),
                         [](const ::testing::TestParamInfo<LinkAtEnd>& param) -> std::string {
                           // The returned text follows a slash in the test's name, as in
                           // "/FirstConnect", and SetUp replaces that slash. A switch without a
                           // default lets the compiler point out an enumerator that was added and
                           // not named.
                           switch (param.param) {
                             case LinkAtEnd::kNoCredentials:
                               return "NoCredentials";
                             case LinkAtEnd::kFirstConnect:
                               return "FirstConnect";
                             case LinkAtEnd::kReconnecting:
                               return "Reconnecting";
                             case LinkAtEnd::kStoppedTrying:
                               return "StoppedTrying";
                           }
                           // Reached by no value of the enum; it gives the function a return on
                           // every path.
                           return "";
                         });

TEST(ConnectionRefused, OnlyRefusalsOfTheCredentialsCount) {
  using namespace net::mqtt;
  // Refusals of the user, the password or the identifier can be cured by registering again. An
  // unavailable server or another protocol version cannot, so those codes must give false, and
  // wrapping must not hide the code.
  const struct {
    Error error;
    bool refused;
  } cases[] = {
      {Error("not Authorized", std::string(kErrRefusedNotAuthorized)), true},
      {Error("bad user name or password", std::string(kErrRefusedBadCredentials)), true},
      {Error("identifier rejected", std::string(kErrRefusedIdentifier)), true},
      {Error::Wrap("publish refresh", Error("x", std::string(kErrRefusedNotAuthorized))), true},
      {Error("server Unavailable", std::string(kErrRefusedServerUnavailable)), false},
      {Error("unacceptable protocol version", std::string(kErrRefusedProtocolVersion)), false},
      {Error("connection refused: code 9", std::string(kErrRefusedOther)), false},
      // The text alone decides nothing.
      {Error("publish refresh: connect: not Authorized"), false},
  };
  for (const auto& [error, refused] : cases) {
    EXPECT_EQ(isConnectionRefused(error), refused) << error.Text();
  }
}

TEST_F(DeviceLinkTest, DispatchesInboundMessages) {
  ASSERT_TRUE((config::Store{"dev1", "user1", "pw1", "OLD"}.Save(app_)).ok());
  StartConnected();
  const std::string topic = "device/dev1/incoming";

  ASSERT_TRUE(net_.Deliver(topic, R"({"action":"Print","payload":{"url":"u","copies":2}})"));
  // Checked right after Deliver, which returns once the message has been handled, so no wait is
  // needed here or in the deliveries below.
  EXPECT_THAT(print_->Payloads(), ElementsAre(Json{{"url", "u"}, {"copies", 2}}));
  EXPECT_EQ(logs_->Find("received").at(0).attrs.at("payload"),
            R"({"action":"Print","payload":{"url":"u","copies":2}})");
  EXPECT_EQ(logs_->Find("action").at(0).attrs.at("name"), "Print");
  EXPECT_EQ(logs_->Find("action start").at(0).attrs.at("action"), "Print");
  const auto ok = logs_->Find("action ok");
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0].attrs.at("action"), "Print");
  EXPECT_THAT(ok[0].attrs.at("took"), ::testing::EndsWith("s"));

  ASSERT_TRUE(net_.Deliver(topic, R"({"action":"Broken"})"));
  const auto failed = logs_->Find("action failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, applog::Level::kError);
  EXPECT_EQ(failed[0].attrs.at("err"), "printer on fire");
  EXPECT_TRUE(failed[0].attrs.contains("took"));

  // Action names are matched with their case, so "print" does not reach the action "Print" and is
  // logged as unknown.
  ASSERT_TRUE(net_.Deliver(topic, R"({"action":"print","payload":{}})"));
  const auto unknown = logs_->Find("no handler");
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(unknown[0].level, applog::Level::kWarn);
  EXPECT_EQ(unknown[0].attrs.at("action"), "print");

  ASSERT_TRUE(net_.Deliver(topic, R"({"action": 5})"));
  // Five MiB of a control character are not JSON; such a message is logged as invalid and dropped
  // like the one with a number for its action.
  ASSERT_TRUE(net_.Deliver(topic, std::string(5 * 1024 * 1024, '\x07')));
  EXPECT_EQ(logs_->Find("invalid payload").size(), 2u);
  // Print, Broken and the unknown print: the name is logged before the handler is looked up.
  EXPECT_EQ(logs_->Find("action").size(), 3u);  // not for the invalid ones
  EXPECT_EQ(print_->Payloads().size(), 1u);
}

// A message as the session hands it over: `job` marks the payload, so that its runs can be
// counted among the action's payloads.
net::mqtt::Message Inbound(const std::string& action, const std::string& job, std::uint8_t qos,
                           std::uint16_t id, bool dup) {
  // The same action and job give the same bytes, and so the same digest, which is what makes two
  // messages identical for the journal.
  const Json envelope = {{"action", action}, {"payload", {{"job", job}}}};
  // MQTT gives QoS 0 messages no packet identifier, so the id passed in is replaced by 0 for them.
  return net::mqtt::Message{.topic = "device/dev1/incoming",
                            .payload = envelope.dump(),
                            .qos = qos,
                            .duplicate = dup,
                            .packet_id = qos == 0 ? std::uint16_t(0) : id};
}

std::size_t Runs(const RecordingAction& action, const std::string& job) {
  std::size_t runs = 0;
  // Adds 1 for each payload with this job; a payload without a job counts as the empty string and
  // does not match.
  for (const auto& payload : action.Payloads()) runs += payload.value("job", "") == job;
  return runs;
}

// Whether a message runs, by what was handled before it: only a redelivery (DUP) of a message
// recorded under the same identifier is skipped; everything else runs.
TEST_F(DeviceLinkTest, JournalSkipsOnlyTheRedeliveryOfAHandledMessage) {
  ASSERT_TRUE((config::Store{"dev1", "user1", "pw1", ""}.Save(app_)).ok());
  StartConnected();
  struct Delivery {
    std::string action;
    std::uint8_t qos;
    std::uint16_t id;
    bool dup;
    std::string job;  // made unique per case below
  };
  struct Case {
    std::string name;
    std::vector<Delivery> before;  // handled first
    Delivery then;
    bool runs;
  };
  // The cases share one link and one journal, so each uses identifiers of its own. In the one sent
  // anew, the second message 21 is no DUP and runs, is recorded in turn, and the DUP that follows
  // is skipped.
  const std::vector<Case> cases = {
      {"QoS 1 redelivered", {{"Print", 1, 11, false, "a"}}, {"Print", 1, 11, true, "a"}, false},
      {"QoS 2 redelivered", {{"Print", 2, 12, false, "a"}}, {"Print", 2, 12, true, "a"}, false},
      {"redelivered after a failed action",
       {{"Broken", 2, 13, false, "a"}},
       {"Broken", 2, 13, true, "a"},
       false},
      {"first delivery already marked DUP", {}, {"Print", 1, 14, true, "a"}, true},
      {"DUP under another identifier",
       {{"Print", 1, 15, false, "a"}},
       {"Print", 1, 16, true, "a"},
       true},
      {"DUP of another message under the identifier",
       {{"Print", 2, 17, false, "a"}},
       {"Print", 2, 17, true, "b"},
       true},
      {"identical message, identifier reused",
       {{"Print", 1, 18, false, "a"}},
       {"Print", 1, 18, false, "a"},
       true},
      {"identical message, new identifier",
       {{"Print", 2, 19, false, "a"}},
       {"Print", 2, 20, false, "a"},
       true},
      {"identical QoS 0 message", {{"Print", 0, 0, false, "a"}}, {"Print", 0, 0, false, "a"}, true},
      {"handled, then sent anew, then that one redelivered",
       {{"Print", 1, 21, false, "a"}, {"Print", 1, 21, false, "a"}},
       {"Print", 1, 21, true, "a"},
       false},
      // A broker that numbers afresh on each connection could give the second job the first
      // one's identifier: with two identical jobs in flight nothing tells them apart.
      {"identical message handled since",
       {{"Print", 1, 22, false, "a"}, {"Print", 1, 23, false, "a"}},
       {"Print", 1, 22, true, "a"},
       true},
      {"identical message redelivered since",
       {{"Print", 2, 24, false, "a"}, {"Print", 2, 25, true, "a"}},
       {"Print", 2, 24, true, "a"},
       true},
  };
  // Counts over all cases, because the log is not cleared between them and the number of skip
  // messages must grow by one for each skipped case.
  std::size_t skipped = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With the case name in the job, as in "QoS 1 redelivered:a", no digest matches a message of
    // another case.
    const std::string prefix = c.name + ":";
    auto& action = c.then.action == "Print" ? *print_ : *failing_;
    for (const auto& d : c.before) {
      ASSERT_TRUE(net_.Deliver(Inbound(d.action, prefix + d.job, d.qos, d.id, d.dup)));
    }
    // Taken after the earlier deliveries, so only the last one is judged. For the reused
    // identifier the count goes from 1 to 2.
    const std::size_t runs_before = Runs(action, prefix + c.then.job);
    const auto& t = c.then;
    ASSERT_TRUE(net_.Deliver(Inbound(t.action, prefix + t.job, t.qos, t.id, t.dup)));
    EXPECT_EQ(Runs(action, prefix + t.job), runs_before + (c.runs ? 1 : 0));
    if (!c.runs) ++skipped;
    const auto already = logs_->Find("message already handled");
    ASSERT_EQ(already.size(), skipped);
    if (!c.runs) {
      EXPECT_EQ(already.back().level, applog::Level::kInfo);
      EXPECT_EQ(already.back().attrs.at("action"), t.action);
    }
  }
}

// Once the broker has an acknowledgement its entry goes: the broker will not send that message
// again, and an identical one it later sends under the identifier must run.
TEST_F(DeviceLinkTest, ConfirmedAcknowledgementsLeaveTheJournal) {
  ASSERT_TRUE((config::Store{"dev1", "user1", "pw1", ""}.Save(app_)).ok());
  StartConnected();
  for (const std::uint16_t id : {std::uint16_t{51}, std::uint16_t{52}, std::uint16_t{53}}) {
    ASSERT_TRUE(net_.Deliver(Inbound("Print", "job", 1, id, false)));
  }
  const auto path = *config::PathBeside(app_, kJournalFile);
  const auto sample = Inbound("Print", "job", 1, 53, false);
  const Digest job = *MessageDigest(sample.topic, sample.payload);
  // Opened anew from the path, so this looks at what is on disk and not at the journal the link
  // holds in memory.
  EXPECT_TRUE(Journal::Open(path)->Contains(53, job));
  net_.Confirm({53});
  EXPECT_FALSE(Journal::Open(path)->Contains(53, job)) << "the file forgets it";
  // Marked as a redelivery, yet it runs because its entry is gone: three first deliveries and this
  // one make the four runs below.
  ASSERT_TRUE(net_.Deliver(Inbound("Print", "job", 1, 53, true)));
  EXPECT_EQ(Runs(*print_, "job"), 4u);

  ASSERT_TRUE(net_.Deliver(Inbound("Print", "other", 2, 54, false)));
  // The identifier list is empty, so it is the lost session alone that removes the entry for 54.
  net_.Confirm({}, true);  // the broker lost the session
  ASSERT_TRUE(net_.Deliver(Inbound("Print", "other", 2, 54, true)));
  EXPECT_EQ(Runs(*print_, "other"), 2u);
  EXPECT_TRUE(logs_->Find("message already handled").empty());
}

// The journal is a file: a redelivery after the agent started again is still recognised.
TEST_F(DeviceLinkTest, JournalOutlivesTheAgent) {
  ASSERT_TRUE((config::Store{"dev1", "user1", "pw1", ""}.Save(app_)).ok());
  StartConnected();
  ASSERT_TRUE(net_.Deliver(Inbound("Print", "job", 2, 31, false)));
  (void)Stop();
  // Destroys the link with its journal in memory, so the new one can know message 31 from the file
  // alone.
  client_.reset();
  stop_ = std::stop_source();
  result_.reset();

  Start();
  // The fake counts over both links, so the second subscription belongs to the new one.
  ASSERT_TRUE(net_.WaitFor([](FakeNet& n) { return n.Subscriptions().size() >= 2; }));
  ASSERT_TRUE(net_.Deliver(Inbound("Print", "job", 2, 31, true)));
  EXPECT_EQ(Runs(*print_, "job"), 1u);
  EXPECT_EQ(logs_->Find("message already handled").size(), 1u);
  // The same content under an identifier that was not recorded is a different message and runs,
  // even when it is marked DUP.
  ASSERT_TRUE(net_.Deliver(Inbound("Print", "job", 2, 32, true)));
  EXPECT_EQ(Runs(*print_, "job"), 2u);
}

// An action that looks into the journal file while it runs.
class JournalProbe : public actions::Action {
 public:
  JournalProbe(std::string path, net::mqtt::Message message)
      : path_(std::move(path)), message_(std::move(message)) {}
  Result<Json> Execute(const Context&, const actions::Payload&) override {
    // Opens the file during the run, so it sees what a restarted agent would find if the process
    // were killed at this moment.
    seen.push_back(Journal::Open(path_)->Contains(
        message_.packet_id, *MessageDigest(message_.topic, message_.payload)));
    return Json(true);
  }
  std::string Name() const override { return "Probe"; }
  std::vector<bool> seen;  // whether the file held the message's key, per run

 private:
  std::string path_;
  net::mqtt::Message message_;
};

// A new message under a recorded identifier: the old entry leaves the file before the new
// message runs, so that a kill during the run leaves nothing that would skip its redelivery.
TEST_F(DeviceLinkTest, ReusedIdentifierLeavesTheFileBeforeTheNewMessageRuns) {
  ASSERT_TRUE((config::Store{"dev1", "user1", "pw1", ""}.Save(app_)).ok());
  const auto job = Inbound("Probe", "job", 1, 41, false);
  auto probe = std::make_shared<JournalProbe>(*config::PathBeside(app_, kJournalFile), job);
  auto options = Opts();
  options.actions.push_back(probe);
  auto made = DeviceLink::New(options, Deps());
  ASSERT_TRUE(made.ok());
  client_ = std::move(*made);
  StartConnected();

  ASSERT_TRUE(net_.Deliver(job));
  ASSERT_TRUE(net_.Deliver(job));  // sent anew by the backend, the identifier reused
  // The first false shows that a message is recorded after its run and not before; the second,
  // that the entry left by the first run was removed before the same message ran again.
  EXPECT_EQ(probe->seen, (std::vector<bool>{false, false}));
  auto redelivered = job;
  redelivered.duplicate = true;
  ASSERT_TRUE(net_.Deliver(redelivered));
  EXPECT_EQ(probe->seen.size(), 2u) << "recorded after the second run";
}

TEST_F(DeviceLinkTest, ShortCodeIsStoredPrintedReportedAndOnAPiNamesTheAdapter) {
  ASSERT_TRUE((config::Store{"dev1", "user1", "pw1", ""}.Save(app_)).ok());
  raspberry_pi_ = true;
  StartConnected();
  ASSERT_TRUE(net_.Deliver("device/dev1/incoming",
                           R"({"action":"main.short_code","payload":{"short_code":"AB12"}})"));
  // The code must reach both the file and the record in memory.
  EXPECT_EQ(config::Load(app_)->short_code, "AB12");
  EXPECT_EQ(client_->Store()->short_code, "AB12");
  std::string banner = "Claim device using following code...\n";
  for (const auto& line : console::Banner("AB12")) banner += line + "\n";
  std::lock_guard lock(mu_);
  EXPECT_EQ(console_, banner);
  EXPECT_THAT(codes_, ElementsAre("AB12"));
  // The order matters to the check: the name is set while the adapter is on, then the power is
  // cycled and the adapter made discoverable again.
  EXPECT_THAT(commands_, ElementsAre(ElementsAre("bluetoothctl", "power", "on"),
                                     ElementsAre("bluetoothctl", "discoverable", "on"),
                                     ElementsAre("hciconfig", "hci0", "name", "ORVI: AB12"),
                                     ElementsAre("bluetoothctl", "power", "off"),
                                     ElementsAre("bluetoothctl", "power", "on"),
                                     ElementsAre("bluetoothctl", "discoverable", "on")));
}

// The page's GetState reads the record through Store(): it must not wait while the claim
// code's file write is under way.
TEST_F(DeviceLinkTest, StoreAnswersWhileTheClaimCodeIsBeingWritten) {
  ASSERT_TRUE((config::Store{"dev1", "user1", "pw1", "OLD"}.Save(app_)).ok());
  Gate write_gate;
  std::atomic<int> writes{0};
  Dependencies deps = Deps();
  // Counts the write and holds it at the gate before the real save, so the file keeps the old code
  // until the test lets it go.
  deps.save_store = [&](const config::Store& store, std::string_view name) {
    ++writes;
    write_gate.Wait();
    return store.Save(name);
  };
  auto made = DeviceLink::New(Opts(), std::move(deps));
  ASSERT_TRUE(made.ok()) << made.error().Text();
  client_ = std::move(*made);
  StartConnected();

  // Handling the message blocks in the held write, so the delivery needs its own thread.
  std::jthread delivery([&] {
    net_.Deliver("device/dev1/incoming",
                 R"({"action":"main.short_code","payload":{"short_code":"AB12"}})");
  });
  // Declared before the guard, so it is destroyed after it: the destructor of a future from
  // std::async waits for its task, which could hang while the gate is shut.
  std::future<std::optional<config::Store>> answered;
  const OpenAtExit open_at_exit{write_gate};  // before the threads above are joined
  ASSERT_TRUE(Eventually([&] { return writes == 1; }));

  // Called on another thread, so that a Store() that waits for the write fails the check after 5 s
  // instead of hanging the test.
  answered = std::async(std::launch::async, [&] { return client_->Store(); });
  ASSERT_EQ(answered.wait_for(5s), std::future_status::ready) << "Store() waited for the write";
  const auto store = answered.get();
  ASSERT_TRUE(store.has_value());
  // The record in memory changes before the file is written, so readers see the new code while the
  // file still holds the old one.
  EXPECT_EQ(store->short_code, "AB12");
  EXPECT_EQ(config::Load(app_)->short_code, "OLD");  // the write is still held back

  write_gate.Open();
  delivery.join();
  EXPECT_EQ(config::Load(app_)->short_code, "AB12");
  EXPECT_EQ(writes, 1);
}

TEST_F(DeviceLinkTest, ShortCodeOfTheWrongKindIsTheEmptyCode) {
  ASSERT_TRUE((config::Store{"dev1", "user1", "pw1", "OLD"}.Save(app_)).ok());
  StartConnected();
  ASSERT_TRUE(net_.Deliver("device/dev1/incoming",
                           R"({"action":"main.short_code","payload":{"short_code":42}})"));
  // A number is not refused but read as an empty code, which replaces the stored one.
  EXPECT_EQ(config::Load(app_)->short_code, "");
  std::lock_guard lock(mu_);
  // The first line break ends the sentence; the other six are the empty lines that the banner of
  // an empty code consists of.
  EXPECT_EQ(console_, "Claim device using following code...\n\n\n\n\n\n\n");
  EXPECT_THAT(codes_, ElementsAre(""));
  EXPECT_TRUE(commands_.empty());  // not a Raspberry Pi
}

TEST_F(DeviceLinkTest, ClaimPrintsTheClaimerAndClearsTheStoredCode) {
  ASSERT_TRUE((config::Store{"dev1", "user1", "pw1", "AB12"}.Save(app_)).ok());
  StartConnected();
  ASSERT_TRUE(net_.Deliver(
      "device/dev1/incoming",
      R"({"action":"main.claimed","payload":{"user":{"first_name":"Ada","last_name":"Lovelace"}}})"));
  // A claim without a payload is accepted with both names empty, which leaves two spaces in the
  // printed line: the one after "by" and the one between the names.
  ASSERT_TRUE(net_.Deliver("device/dev1/incoming", R"({"action":"main.claimed"})"));
  EXPECT_EQ(ReadFile(StoreFile()), config::Encode({"dev1", "user1", "pw1", ""}));
  // An empty code is left out of the file altogether, key included, and not written as an empty
  // string.
  EXPECT_THAT(ReadFile(StoreFile()), ::testing::Not(HasSubstr("short_code")));
  std::lock_guard lock(mu_);
  EXPECT_EQ(console_, "Claimed by Ada Lovelace\nClaimed by  \n");
  EXPECT_THAT(claims_, ElementsAre("Ada|Lovelace", "|"));
}

}  // namespace
}  // namespace valdry::link
