// The native views against the cases that the page runs too (tests/page/page_rules.json, built
// into this test): records, the badge, the status view's cards, the logs list, filter, counter
// and empty texts, level and time texts, and the colours the views draw them in.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "shell/views/local_clock.h"
#include "shell/views/logs_view_model.h"
#include "shell/views/page_records.h"
#include "shell/views/palette.h"
#include "shell/views/status_view_model.h"

// Declared outside the namespaces because they must name the global symbols of the embedded file;
// inside the unnamed namespace they would be different variables and would not link. The size
// comes separately since the array's length is not known here.
extern const unsigned char valdry_page_rules[];
extern const std::size_t valdry_page_rules_size;

namespace valdry::shell::views {
namespace {

// Parsed on the first call and kept until the process ends, so the loops below may hold references
// into it. If the text does not parse, the result is null.
const OrderedJson& Cases() {
  static const OrderedJson cases = [] {
    auto parsed = ParseJson(
        std::string_view(reinterpret_cast<const char*>(valdry_page_rules), valdry_page_rules_size));
    return parsed ? OrderedJson(*parsed) : OrderedJson();
  }();
  return cases;
}

std::string HexOf(Colour colour) {
  const Rgb rgb = RgbOf(colour);
  // Exactly a "#", six digits and the terminating zero, with channels up to 255: 255, 0, 16
  // becomes "#ff0010".
  char text[8];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", rgb.r, rgb.g, rgb.b);
  return text;
}

// The records as the page holds them, one key per field.
OrderedJson ToJson(const SystemRecord& s) {
  // ExpectFields looks fields up by these keys, so a field left out here fails a case that names
  // it.
  return {{"computer_name", s.computer_name},
          {"linux_system", s.linux_system},
          {"os", s.os},
          {"os_version", s.os_version},
          {"os_release", s.os_release},
          {"os_architecture", s.os_architecture},
          {"processor", s.processor},
          {"username", s.username}};
}

// Nests the records as the cases do, with the system record going through the overload above,
// which must therefore stay declared before this one.
OrderedJson ToJson(const ServiceStateRecord& s) {
  const IdentityRecord& i = s.identity;
  return {{"status", s.status},
          {"connected", s.connected},
          {"short_code", s.short_code},
          {"claimed_by", s.claimed_by},
          {"username", s.username},
          {"device_id", s.device_id},
          {"identity",
           {{"app_name", i.app_name},
            {"device_type", i.device_type},
            {"device_platform", i.device_platform},
            {"device_model", i.device_model},
            {"device_make", i.device_make},
            {"device_system", ToJson(i.device_system)}}},
          {"last_update_ms", s.last_update_ms},
          {"update",
           {{"available", s.update.available},
            {"current_version", s.update.current_version},
            {"latest_version", s.update.latest_version}}}};
}

OrderedJson ToJson(const EntryRecord& e) {
  return {{"time", e.time},
          {"level", e.level},
          {"message", e.message},
          {"attrs", e.attrs},
          {"seq", e.seq}};
}

// Every field named in `expected` equals the built one; nested records compared the same way.
void ExpectFields(const OrderedJson& actual, const OrderedJson& expected, const std::string& path) {
  // Objects are compared one way: built fields that the case does not name are ignored. Lists must
  // agree in length and order. The path starts empty and grows on the way down, as in
  // ".identity.device_system.os", so that a failure tells where it is.
  if (expected.is_object()) {
    ASSERT_TRUE(actual.is_object()) << path;
    for (const auto& [key, value] : expected.items()) {
      // Has to come before the lookup, because reading a missing key of a const object is
      // undefined. A failed ASSERT leaves only the current call, so the callers go on with their
      // remaining fields.
      ASSERT_TRUE(actual.contains(key)) << path << "." << key;
      ExpectFields(actual[key], value, path + "." + key);
    }
  } else if (expected.is_array()) {
    ASSERT_TRUE(actual.is_array()) << path;
    ASSERT_EQ(actual.size(), expected.size()) << path;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      ExpectFields(actual[i], expected[i], path + "[" + std::to_string(i) + "]");
    }
  } else {
    // Numbers compare by value, so a whole number in the cases equals the same number held as a
    // double.
    EXPECT_EQ(actual, expected) << path;
  }
}

// A loop over an empty section runs no checks and passes, which would hide lost cases; here that
// is a failure. Null, left by a failed parse, stops at the first check, before anything is
// indexed.
TEST(PageRules, TheCasesAreThere) {
  ASSERT_TRUE(Cases().is_object());
  for (const char* part : {"records", "badges", "status_view", "logs", "levels", "times"}) {
    EXPECT_FALSE(Cases()[part].empty()) << part;
  }
}

TEST(PageRules, Records) {
  for (const OrderedJson& c : Cases()["records"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    const std::string build = c["build"];
    OrderedJson built;
    // Kept apart from the built value, since that is null after a failed build and could not tell
    // why.
    bool failed = false;
    if (build == "state") {
      auto state = BuildServiceState(c["from"]);
      failed = !state.ok();
      if (state.ok()) built = ToJson(*state);
    } else if (build == "entry") {
      auto entry = BuildEntry(c["from"]);
      failed = !entry.ok();
      if (entry.ok()) built = ToJson(*entry);
    } else {
      // Any other build name means a list of entries.
      auto entries = BuildEntries(c["from"]);
      failed = !entries.ok();
      if (entries.ok()) {
        // Made a list before the loop, so that no entries compare as an empty list and not as
        // null.
        built = OrderedJson::array();
        for (const EntryRecord& e : *entries) built.push_back(ToJson(e));
      }
    }
    // A case without "fails" must build. For one that has it set, the failure itself is the whole
    // expectation and no fields are compared.
    if (c.value("fails", false)) {
      EXPECT_TRUE(failed);
    } else {
      ASSERT_FALSE(failed);
      ExpectFields(built, c["expected"], "");
    }
  }
}

TEST(PageRules, Badges) {
  for (const OrderedJson& c : Cases()["badges"]) {
    const std::string status = c["status"];
    SCOPED_TRACE(status);
    const Badge badge = BadgeFor(status);
    // The last branch takes whatever is not named before it, so a new variant would be reported as
    // "secondary", and a new icon below as "none", until it is added here.
    const char* variant = badge.variant == BadgeVariant::kSuccess       ? "success"
                          : badge.variant == BadgeVariant::kDestructive ? "destructive"
                                                                        : "secondary";
    const char* icon = badge.icon == BadgeIcon::kCheck     ? "check"
                       : badge.icon == BadgeIcon::kSpinner ? "spinner"
                                                           : "none";
    EXPECT_EQ(variant, c["variant"].get<std::string>());
    EXPECT_EQ(icon, c["icon"].get<std::string>());
    EXPECT_EQ(badge.text, c["text"].get<std::string>());
    EXPECT_EQ(HexOf(badge.fill), c["background"].get<std::string>());
    EXPECT_EQ(HexOf(badge.text_colour), c["colour"].get<std::string>());
  }
}

TEST(PageRules, StatusView) {
  for (const OrderedJson& c : Cases()["status_view"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    StatusViewModel model;
    // Counts how often the model wants the state fetched. Nothing is answered on its own: an
    // answer reaches the model only as a step of the case.
    int asks = 0;
    for (const OrderedJson& step : c["steps"]) {
      // A step is either an answer or an event with its payload; if it has an answer, an event
      // beside it is not looked at.
      const StatusUpdate update =
          step.contains("answer")
              ? model.OnStateAnswer(step["answer"])
              : model.OnEvent(step["event"].get<std::string>(), step["payload"]);
      if (update.ask_state) ++asks;
    }
    // Taken once after the last step, so the case describes the final screen, whereas the count of
    // asks covers all steps.
    const StatusScreen screen = model.Screen();
    // An absent card becomes null. A case can thus demand that a card is missing by expecting
    // null, while leaving its key out checks nothing.
    const OrderedJson shown{
        {"badge", screen.badge.text},
        {"claimed_by", screen.claimed_by ? OrderedJson(*screen.claimed_by) : OrderedJson()},
        {"claim_code", screen.claim_code ? OrderedJson(*screen.claim_code) : OrderedJson()},
        {"system_lines", screen.system_lines ? OrderedJson(*screen.system_lines) : OrderedJson()},
    };
    ExpectFields(shown, c["expected"], "");
    // Without a number in the case, the model must not have asked at all.
    EXPECT_EQ(asks, c.value("asks", 0));
  }
}

// Entries seq from..to, with `level` if given: what a "logs" step and a ranged answer stand for.
OrderedJson Range(const OrderedJson& spec) {
  OrderedJson entries = OrderedJson::array();
  // Both ends are included: from 3 to 5 gives three entries, "message 3" to "message 5", and a
  // start beyond the end gives none. Time and attrs are left out, so those fields take their empty
  // values.
  for (double seq = spec["from"]; seq <= spec["to"].get<double>(); ++seq) {
    entries.push_back({{"seq", seq},
                       {"level", spec.value("level", std::string("INFO"))},
                       {"message", "message " + NumberText(seq)}});
  }
  return entries;
}

TEST(PageRules, LogsList) {
  for (const OrderedJson& c : Cases()["logs"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    LogsViewModel model([](std::int64_t) { return 0; });
    // One step may hold several actions. They run in the order written here, whatever their order
    // in the JSON, so a case that needs another order must use separate steps.
    for (const OrderedJson& step : c["steps"]) {
      if (step.contains("log")) model.OnEvent("log", step["log"]);
      if (step.contains("logs")) {
        // Sent as one event per entry, so repeats and the cap act on each arrival, unlike an
        // answer, which replaces the list in one go.
        for (const OrderedJson& entry : Range(step["logs"])) model.OnEvent("log", entry);
      }
      if (step.contains("answer")) {
        const OrderedJson& answer = step["answer"];
        // Only an object with "from" is expanded into entries. Null, lists and other objects go to
        // the model as they are, which lets a case hand it an answer that is no list.
        model.OnLogsAnswer(answer.is_object() && answer.contains("from") ? Range(answer) : answer);
      }
      if (step.contains("clear")) model.Clear();
      if (step.contains("filter")) model.SetFilter(step["filter"].get<std::string>());
    }
    OrderedJson seqs = OrderedJson::array();
    OrderedJson messages = OrderedJson::array();
    for (std::size_t i = 0; i < model.RowCount(); ++i) {
      seqs.push_back(model.Row(i).seq);
      messages.push_back(std::string(model.Row(i).message));
    }
    // Each expectation is optional, and those not named go unchecked. Long lists can give just
    // their count and the seqs at either end.
    const OrderedJson& e = c["expected"];
    if (e.contains("seqs")) {
      EXPECT_EQ(seqs, e["seqs"]);
    }
    if (e.contains("count")) {
      EXPECT_EQ(seqs.size(), e["count"].get<std::size_t>());
    }
    if (e.contains("head")) {
      const std::size_t n = e["head"].size();
      // Guards the iterator arithmetic: with fewer rows than the case names, begin() + n would run
      // past the end.
      ASSERT_GE(seqs.size(), n);
      EXPECT_EQ(OrderedJson(std::vector<OrderedJson>(seqs.begin(), seqs.begin() + n)), e["head"]);
    }
    if (e.contains("tail")) {
      const std::size_t n = e["tail"].size();
      // The same guard for the other end, where end() - n would fall before the first row.
      ASSERT_GE(seqs.size(), n);
      EXPECT_EQ(OrderedJson(std::vector<OrderedJson>(seqs.end() - n, seqs.end())), e["tail"]);
    }
    if (e.contains("messages")) {
      EXPECT_EQ(messages, e["messages"]);
    }
    if (e.contains("counter")) {
      EXPECT_EQ(model.CounterText(), e["counter"].get<std::string>());
    }
    if (e.contains("empty")) {
      EXPECT_EQ(model.EmptyText(), e["empty"].get<std::string>());
    }
  }
}

TEST(PageRules, LogLines) {
  for (const OrderedJson& c : Cases()["levels"]) {
    EXPECT_EQ(HexOf(LevelColour(c["level"].get<std::string>())), c["colour"].get<std::string>())
        << c["level"];
  }
  for (const OrderedJson& c : Cases()["times"]) {
    // Minutes to milliseconds: 330 minutes, five and a half hours, become 19,800,000.
    const std::int64_t offset = c["utc_offset_minutes"].get<std::int64_t>() * 60 * 1000;
    // The offset is the same for any instant, so the expected text does not depend on the time
    // zone of the machine running the test.
    EXPECT_EQ(LocalTimeText(c["time"].get<double>(), [offset](std::int64_t) { return offset; }),
              c["text"].get<std::string>())
        << c["time"];
  }
  // Values that do not vary with any input, so there is one of each and no loop.
  const OrderedJson& fixed = Cases()["fixed"];
  EXPECT_EQ(kFilterPlaceholder, fixed["filter_placeholder"]["text"].get<std::string>());
  EXPECT_EQ(HexOf(Colour::kPlaceholder), fixed["filter_placeholder"]["colour"].get<std::string>());
  EXPECT_EQ(HexOf(Colour::kLogTime), fixed["line_time"].get<std::string>());
  EXPECT_EQ(HexOf(Colour::kLogMessage), fixed["line_message"].get<std::string>());
  EXPECT_EQ(HexOf(Colour::kLogAttrs), fixed["line_attrs"].get<std::string>());
  EXPECT_EQ(HexOf(Colour::kLogsList), fixed["logs_list"].get<std::string>());
}

}  // namespace
}  // namespace valdry::shell::views
