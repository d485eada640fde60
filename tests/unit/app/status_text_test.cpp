/*
 * Checks the functions that turn a state object or a log entry, both JSON, into terminal output.
 * State builds such an object, which the tests change where needed and pass to StatusText,
 * StatusJson and StatusExitCode; LogLine takes one log entry and DroppedText a count. Most
 * expected texts are written out in full, so a changed label, column or line order fails here.
 */
#include "app/status_text.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "console/figlet.h"

namespace valdry::app {
namespace {

// Pastes its arguments into JSON text without escaping them, so they must hold no quotes or
// backslashes. The connected member follows from the status and is true for exactly "connected".
OrderedJson State(std::string status, std::string code, std::string claimed_by,
                  std::string device_id, std::string node, std::string model = "") {
  // The piece with the system's name uses the raw string delimiter j because its text contains a
  // closing parenthesis followed by a quote, which would end a plain raw string early.
  return OrderedJson::parse(
      R"({"status":")" + status + R"(","connected":)" + (status == "connected" ? "true" : "false") +
      R"(,"short_code":")" + code + R"(","claimed_by":")" + claimed_by +
      R"(","username":"user-1","device_id":")" + device_id +
      R"(","identity":{"device_platform":"linux","device_system":{)" +
      R"j("computer_name":"pi4","os":"Debian GNU/Linux 12 (bookworm)",)j" + R"("linux_system":")" +
      model + R"("}},"last_update_ms":1,"update":{"available":false,)" +
      R"("current_version":"2.0.9","latest_version":""},"node":")" + node + R"("})");
}

TEST(StatusText, SaysWhatTheWindowShows) {
  struct Case {
    const char* what;
    OrderedJson state;
    std::string want;
  };
  // The rows show which lines depend on the state: the claim code, the claimer and the model have
  // no line when empty, while an empty device id or node keeps its line and gets words instead.
  const Case cases[] = {
      {"before registration", State("starting", "", "", "", ""),
       "Status:      starting\n"
       "Device:      not registered yet\n"
       "Version:     2.0.9\n"
       "Update:      not checked yet\n"
       "Broker node: none\n"
       "System:      pi4 \u00b7 linux\n"
       "             Debian GNU/Linux 12 (bookworm)\n"},
      {"connected with a claim code, on a Raspberry Pi",
       State("connected", "K7Q2XD", "", "dev-1", "127.0.0.1:1883", "Raspberry Pi 4 Model B"),
       "Status:      connected\n"
       "Claim code:  K7Q2XD\n"
       "             Claim this device: enter this code in the ORVI web UI\n"
       "Device:      dev-1\n"
       "Version:     2.0.9\n"
       "Update:      not checked yet\n"
       "Broker node: 127.0.0.1:1883\n"
       "System:      pi4 \u00b7 linux\n"
       "             Debian GNU/Linux 12 (bookworm)\n"
       "             Raspberry Pi 4 Model B\n"},
      {"claimed and disconnected", State("disconnected", "", "Ada Lovelace", "dev-1", ""),
       "Status:      disconnected\n"
       "Claimed by:  Ada Lovelace\n"
       "Device:      dev-1\n"
       "Version:     2.0.9\n"
       "Update:      not checked yet\n"
       "Broker node: none\n"
       "System:      pi4 \u00b7 linux\n"
       "             Debian GNU/Linux 12 (bookworm)\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StatusText(c.state, false), c.want) << c.what;
  }
}

TEST(StatusText, UpdateStateAndEmptyStatus) {
  OrderedJson state = State("", "", "", "", "");
  // An empty status reads as starting, so the line is not left blank.
  EXPECT_NE(StatusText(state, false).find("Status:      starting\n"), std::string::npos);
  state["update"] = {
      {"available", true}, {"current_version", "2.0.9"}, {"latest_version", "2.1.0"}};
  EXPECT_NE(StatusText(state, false).find("Update:      2.1.0 available\n"), std::string::npos);
  // When no update is available, latest_version tells two cases apart: empty reads as "not checked
  // yet", as in the table above, and 2.0.9 as "up to date".
  state["update"]["available"] = false;
  state["update"]["latest_version"] = "2.0.9";
  EXPECT_NE(StatusText(state, false).find("Update:      up to date\n"), std::string::npos);
  // An answer that is no object at all still gives the lines, empty.
  EXPECT_NE(StatusText(OrderedJson(nullptr), false).find("Status:      starting"),
            std::string::npos);
}

TEST(StatusText, BannerIsTheConsolesBanner) {
  std::string want = "Claim device using following code...\n";
  // The expected letters come from console::Banner itself, so this test does not depend on how
  // they are drawn.
  for (const std::string& line : console::Banner("K7Q2XD")) want += line + "\n";
  const std::string text = StatusText(State("connected", "K7Q2XD", "", "dev-1", "n:1"), true);
  EXPECT_NE(text.find(want), std::string::npos) << text;
  // The banner takes the place of the plain code line, so the code is not given twice.
  EXPECT_EQ(text.find("Claim code:"), std::string::npos);
}

TEST(StatusText, JsonIsTheStateWithTheVersionAndExitFollowsTheStatus) {
  const OrderedJson state = State("connected", "", "", "dev-1", "127.0.0.1:1883");
  const OrderedJson out = StatusJson(state);
  std::vector<std::string> keys;
  for (const auto& item : out.items()) keys.push_back(item.key());
  // The state's members keep their order and version is appended after them.
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "connected", "short_code", "claimed_by",
                                            "username", "device_id", "identity", "last_update_ms",
                                            "update", "node", "version"}));
  EXPECT_EQ(out["version"], "2.0.9");
  EXPECT_EQ(StatusExitCode(state), 0);
  // Exit status 3 covers every status but the exact word: an empty one and "Connected" with a
  // capital count as not connected.
  for (const char* status : {"starting", "disconnected", "", "Connected"}) {
    EXPECT_EQ(StatusExitCode(State(status, "", "", "", "")), 3) << status;
  }
}

TEST(StatusText, LogLinesAreTheAgentsOwnLines) {
  struct Case {
    const char* entry;
    const char* want_after_time;
  };
  // The attributes are already text and are appended as they stand. A message is quoted when it
  // holds blanks or is empty, and empty attributes leave no blank at the end of the line.
  const Case cases[] = {
      {R"({"time":1700000000123,"level":"INFO","message":"starting","attrs":"version=2.0.9","seq":1})",
       " level=INFO msg=starting version=2.0.9"},
      {R"({"time":1,"level":"WARN","message":"mqtt broker node failed","attrs":"","seq":2})",
       R"( level=WARN msg="mqtt broker node failed")"},
      {R"({"time":1,"level":"ERROR","message":"","attrs":"err=x","seq":3})",
       R"( level=ERROR msg="" err=x)"},
  };
  // The zone can be Z or an offset, so the digits may differ between machines; the time is
  // therefore checked by its form, with exactly three digits of milliseconds.
  const std::regex time(R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d))");
  for (const Case& c : cases) {
    const std::string line = LogLine(OrderedJson::parse(c.entry));
    // The time holds no blank, so the first one separates it from the rest, which is compared
    // exactly and starts with that blank.
    const std::size_t blank = line.find(' ');
    ASSERT_NE(blank, std::string::npos) << line;
    EXPECT_TRUE(std::regex_match(line.substr(0, blank), time)) << line;
    EXPECT_EQ(line.substr(blank), c.want_after_time);
  }
  // A count of 1 takes the singular "record".
  EXPECT_EQ(DroppedText(1), "... 1 record dropped here (this terminal read too slowly)");
  EXPECT_EQ(DroppedText(17), "... 17 records dropped here (this terminal read too slowly)");
}

}  // namespace
}  // namespace valdry::app
