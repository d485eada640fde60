/*
 * Drives a ServiceBinding through its setters and looks at the result through GetState, ToJson and
 * GetLogs. Status, claim code, claimer and update are set directly, while Attach hands over
 * readers for the stored credentials and the broker node, so a test can change what a reader
 * returns and look again. Logs come from the buffer given at construction. The order of the JSON
 * members is checked along with their values.
 */
#include "app/service_binding.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "applog/handler.h"
#include "applog/text_writer.h"

namespace valdry::app {
namespace {

TEST(ServiceBinding, FreshState) {
  ServiceBinding binding(nullptr, sysinfo::Identity{});
  const OrderedJson state = ToJson(binding.GetState());
  EXPECT_EQ(state["status"], "starting");
  EXPECT_EQ(state["connected"], false);
  EXPECT_EQ(state["short_code"], "");
  EXPECT_EQ(state["claimed_by"], "");
  // Comparing the dumped text fixes the order of the members too, which comparing single values
  // would not.
  EXPECT_EQ(state["update"].dump(),
            R"({"available":false,"current_version":"2.0.9","latest_version":""})");
  std::vector<std::string> keys;
  for (const auto& item : state.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "connected", "short_code", "claimed_by",
                                            "username", "device_id", "identity", "last_update_ms",
                                            "update", "node"}));
  // No buffer gives null, while an empty buffer gives [], as the next test shows.
  EXPECT_TRUE(binding.GetLogs().is_null());
}

TEST(ServiceBinding, SettersFollowTheLink) {
  ServiceBinding binding(std::make_shared<applog::Buffer>(4), sysinfo::Identity{});
  binding.SetStatus("connected");
  EXPECT_TRUE(binding.GetState().connected);
  binding.SetStatus("disconnected");
  EXPECT_FALSE(binding.GetState().connected);
  // The comparison is by exact letters: "Connected" does not count as connected.
  binding.SetStatus("Connected");
  EXPECT_FALSE(binding.GetState().connected);

  binding.SetShortCode("AB12");
  // A claim clears the code AB12, and the claimer is the first name, a blank and the last name, so
  // an empty last name leaves "Ada " with its blank.
  binding.SetClaimed("Ada", "");
  EXPECT_EQ(binding.GetState().short_code, "");
  EXPECT_EQ(binding.GetState().claimed_by, "Ada ");
  // The other direction clears nothing: a code set after a claim stands beside the claimer.
  binding.SetShortCode("CD34");
  EXPECT_EQ(binding.GetState().short_code, "CD34");
  EXPECT_EQ(binding.GetState().claimed_by, "Ada ");

  const auto before = binding.GetState().last_update_ms;
  // The time is kept in milliseconds, so without this wait both readings could be equal and the
  // check for a greater one would fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  binding.SetUpdate({true, "2.0.9", "2.1.0"});
  EXPECT_GT(binding.GetState().last_update_ms, before);
  EXPECT_TRUE(binding.GetState().update.available);
  EXPECT_EQ(binding.GetLogs().dump(), "[]");
}

TEST(ServiceBinding, LogEntriesKeepTheirMemberAndAttributeOrder) {
  auto ring = std::make_shared<applog::Buffer>(10);
  // The text writer needs a stream; this temporary file takes its lines, which are not read here,
  // and is deleted when closed.
  std::FILE* lines = std::tmpfile();
  ASSERT_NE(lines, nullptr);
  const applog::Handler handler(std::make_shared<applog::TextWriter>(lines, applog::Level::kInfo),
                                ring);
  // Bound attributes first, then the record's in the order logged: never sorted by key.
  const auto bound = handler.WithAttrs({{"zone", "b"}});
  ASSERT_TRUE(bound
                  ->Handle(applog::Record{
                      std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700)),
                      applog::Level::kError,
                      "action failed",
                      {{"action", "Print"}, {"err", Error("download pdf: no")}, {"took", "5ms"}}})
                  .ok());
  std::fclose(lines);
  ServiceBinding binding(ring, sysinfo::Identity{});
  // The record's time of 1'700 ms after the epoch becomes 1700, the err value is quoted because it
  // holds blanks, and the first entry has seq 1.
  EXPECT_EQ(binding.GetLogs().dump(),
            R"([{"time":1700,"level":"ERROR","message":"action failed",)"
            R"("attrs":"zone=b action=Print err=\"download pdf: no\" took=5ms","seq":1}])");
}

TEST(ServiceBinding, CredentialsShowThroughGetStateButTheClaimCodeOnlyThroughSetters) {
  ServiceBinding binding(nullptr, sysinfo::Identity{});
  std::optional<config::Store> stored;
  // The reader refers to the variable itself, so what is assigned to it later shows without a
  // second Attach.
  binding.Attach([&] { return stored; });
  EXPECT_EQ(binding.GetState().username, "");
  stored = config::Store{"dev-1", "user-1", "pw", "CODE"};
  EXPECT_EQ(binding.GetState().username, "user-1");
  EXPECT_EQ(binding.GetState().device_id, "dev-1");
  // This record appeared after Attach, so its credentials show but its code does not; a later code
  // has to come through SetShortCode.
  EXPECT_EQ(binding.GetState().short_code, "");

  // A record present at attach time also brings its claim code.
  ServiceBinding attached(nullptr, sysinfo::Identity{});
  attached.Attach([&] { return stored; });
  EXPECT_EQ(attached.GetState().short_code, "CODE");
  // The state carries no password, whatever the credentials hold.
  EXPECT_EQ(EncodeJson(ToJson(attached.GetState())).find("\"pw\""), std::string::npos);
}

// The broker node shows while the status is "connected" only: a link that has just lost its
// connection may not have cleared it yet.
TEST(ServiceBinding, BrokerNodeShowsWhileConnected) {
  ServiceBinding binding(nullptr, sysinfo::Identity{});
  // The second reader gives the same address throughout, so whether the node shows depends on the
  // status alone.
  binding.Attach([] { return std::optional<config::Store>(); },
                 [] { return std::string("10.0.0.2:1883"); });
  EXPECT_EQ(binding.GetState().node, "");
  binding.SetStatus("connected");
  EXPECT_EQ(ToJson(binding.GetState())["node"], "10.0.0.2:1883");
  binding.SetStatus("disconnected");
  EXPECT_EQ(binding.GetState().node, "");
}

}  // namespace
}  // namespace valdry::app
