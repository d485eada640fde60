/*
 * Checks how a status view model turns state JSON into the screen the window shows. Each test
 * builds its input, mostly with State(), hands it in through OnStateAnswer or OnEvent, and reads
 * the outcome through Screen(). Both entry points return a StatusUpdate that tells the caller
 * whether to redraw or to ask for the state. The model keeps its last accepted state between
 * calls, so the order of calls within a test matters.
 */
#include "shell/views/status_view_model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace valdry::shell::views {
namespace {

// A state as the native side sends it (the GetState answer and the "state" payload).
OrderedJson State(std::string status, std::string short_code = "", std::string claimed_by = "",
                  std::string linux_system = "") {
  // `connected` follows from the exact lowercase word, so State("Connected") carries false. The
  // empty defaults mean no code, no claimer and no board model; the screen leaves those parts out
  // instead of showing empty text.
  return OrderedJson{
      {"status", status},
      {"connected", status == "connected"},
      {"short_code", short_code},
      {"claimed_by", claimed_by},
      {"username", "u-1"},
      {"device_id", "d-1"},
      {"identity",
       {{"app_name", "valdry"},
        {"device_type", 3},
        {"device_platform", "Linux"},
        {"device_model", ""},
        {"device_make", ""},
        {"device_system",
         {{"computer_name", "desk-7"},
          {"linux_system", linux_system},
          {"os", "Debian GNU/Linux 12"},
          {"os_version", "12"},
          {"os_release", ""},
          {"os_architecture", "amd64"},
          {"processor", "x86_64"},
          {"username", "ada"}}}}},
      {"last_update_ms", 1700000000000},
      {"update", {{"available", false}, {"current_version", "2.0.9"}, {"latest_version", ""}}},
  };
}

// Only the exact words "connected" and "disconnected" get a variant of their own here. The other
// texts fall back to the secondary badge with a spinner and keep their wording, so "Connected"
// with a capital is no success. An empty status is the exception: it reads "starting".
TEST(StatusBadge, EachStatusHasThePagesVariantTextIconAndColours) {
  struct Case {
    std::string status;
    Badge badge;
  } const cases[] = {
      {"connected",
       {BadgeVariant::kSuccess, BadgeIcon::kCheck, "connected", Colour::kSuccess, Colour::kWhite}},
      {"disconnected",
       {BadgeVariant::kDestructive, BadgeIcon::kNone, "disconnected", Colour::kDestructive,
        Colour::kDestructiveForeground}},
      {"starting",
       {BadgeVariant::kSecondary, BadgeIcon::kSpinner, "starting", Colour::kSecondary,
        Colour::kSecondaryForeground}},
      {"",
       {BadgeVariant::kSecondary, BadgeIcon::kSpinner, "starting", Colour::kSecondary,
        Colour::kSecondaryForeground}},
      {"reconnecting",
       {BadgeVariant::kSecondary, BadgeIcon::kSpinner, "reconnecting", Colour::kSecondary,
        Colour::kSecondaryForeground}},
      {"Connected",
       {BadgeVariant::kSecondary, BadgeIcon::kSpinner, "Connected", Colour::kSecondary,
        Colour::kSecondaryForeground}},
  };
  for (const auto& c : cases) {
    // A new model for each case, so a badge left by the case before cannot satisfy the check.
    StatusViewModel model;
    ASSERT_TRUE(model.OnStateAnswer(State(c.status)).redraw);
    EXPECT_EQ(model.Screen().badge, c.badge) << c.status;
  }
}

TEST(StatusViewModel, BeforeAnyStateOnlyTheHeaderWithStartingShows) {
  const StatusViewModel model;
  const StatusScreen screen = model.Screen();
  // With no state received, the badge is the one an explicit "starting" gives, while the optional
  // parts are absent, not empty. An absent system card differs from that of a state without an
  // identity, which has two lines.
  EXPECT_EQ(screen.badge, BadgeFor("starting"));
  EXPECT_EQ(screen.badge.icon, BadgeIcon::kSpinner);
  EXPECT_FALSE(screen.claimed_by);
  EXPECT_FALSE(screen.claim_code);
  EXPECT_FALSE(screen.system_lines);
}

// The usual course: a pending code, then the claim; each card follows its own field.
TEST(StatusViewModel, ClaimCardAndClaimedByLineFollowTheirFields) {
  struct Step {
    OrderedJson state;
    std::optional<std::string> claim_code;
    std::optional<std::string> claimed_by;
  } const steps[] = {
      {State("starting", "ABC123"), "ABC123", std::nullopt},
      {State("connected", "x7 k9"), "x7 k9", std::nullopt},  // shown exactly as received
      {State("connected", "", "Ada Lovelace"), std::nullopt, "Ada Lovelace"},
      {State("connected", "NEW1", "Ada Lovelace"), "NEW1", "Ada Lovelace"},
      {State("disconnected"), std::nullopt, std::nullopt},
  };
  // One model runs through all the steps, so each also shows that the step before left nothing
  // behind: the last state has neither code nor claimer, although the one before it had both.
  StatusViewModel model;
  for (const auto& step : steps) {
    model.OnEvent("state", step.state);
    const StatusScreen screen = model.Screen();
    EXPECT_EQ(screen.claim_code, step.claim_code) << step.state.dump();
    EXPECT_EQ(screen.claimed_by, step.claimed_by) << step.state.dump();
  }
}

TEST(StatusViewModel, SystemCardComposesItsLinesAsThePageDoes) {
  StatusViewModel model;
  model.OnStateAnswer(State("connected"));
  // The first line joins computer_name and device_platform, the second is the os field.
  // linux_system is empty in this state and adds no line; the next state fills it and gets a
  // third.
  EXPECT_EQ(model.Screen().system_lines,
            (std::vector<std::string>{"desk-7 · Linux", "Debian GNU/Linux 12"}));

  model.OnStateAnswer(State("connected", "", "", "Raspberry Pi 4 Model B Rev 1.4"));
  EXPECT_EQ(model.Screen().system_lines,
            (std::vector<std::string>{"desk-7 · Linux", "Debian GNU/Linux 12",
                                      "Raspberry Pi 4 Model B Rev 1.4"}));

  // A state without an identity still shows the card, its first line the separator alone.
  model.OnStateAnswer(OrderedJson{{"status", "connected"}});
  // Both names are empty, which leaves " · ", and the empty os still takes its line. Only an empty
  // linux_system is dropped.
  EXPECT_EQ(model.Screen().system_lines, (std::vector<std::string>{" · ", ""}));
}

// Names and codes are text: markup and mnemonics reach the window as they were sent.
TEST(StatusViewModel, HostileTextIsKeptAsText) {
  StatusViewModel model;
  OrderedJson state = State("<i>up</i>", "<script>", "<b>Ada</b> & Co");
  state["identity"]["device_system"]["computer_name"] = "&Desk";
  model.OnStateAnswer(state);
  const StatusScreen screen = model.Screen();
  EXPECT_EQ(screen.badge.text, "<i>up</i>");
  EXPECT_EQ(screen.claim_code, "<script>");
  EXPECT_EQ(screen.claimed_by, "<b>Ada</b> & Co");
  // The ampersand stays single here; doubling it is left to WithoutMnemonics, which prepares menu
  // labels.
  EXPECT_EQ(screen.system_lines->front(), "&Desk · Linux");
}

TEST(StatusViewModel, ChangeEventsAskForTheStateAndOnlyStateReplacesIt) {
  // The three change events only ask for the state, "log" asks for nothing, and "state" brings the
  // new state with it, so a redraw is enough.
  struct Case {
    std::string event;
    OrderedJson payload;
    StatusUpdate update;
  } const cases[] = {
      {"status", "connected", {.ask_state = true}},
      {"short_code", "ABC123", {.ask_state = true}},
      {"claimed", "Ada Lovelace", {.ask_state = true}},
      {"log", OrderedJson{{"seq", 1}}, {}},
      {"state", State("connected", "", "Grace Hopper"), {.redraw = true}},
  };
  for (const auto& c : cases) {
    StatusViewModel model;
    // The code "OLD" tells the outcomes apart: it stays after an event that only asks, and goes
    // when the "state" payload, whose own code is empty, takes over.
    model.OnStateAnswer(State("starting", "OLD"));
    EXPECT_EQ(model.OnEvent(c.event, c.payload), c.update) << c.event;
    // The payloads of the change events are not read: only a new state changes the view.
    const bool replaced = c.event == "state";
    EXPECT_EQ(model.Screen().claim_code.has_value(), !replaced) << c.event;
    EXPECT_EQ(model.Screen().badge.text, replaced ? "connected" : "starting") << c.event;
  }
}

// A state replaces the last one whole: fields missing from it are empty, not kept.
TEST(StatusViewModel, AStateIsReplacedWholeNeverMerged) {
  StatusViewModel model;
  model.OnStateAnswer(State("connected", "ABC", "Ada"));
  // Set through OnStateAnswer and replaced through OnEvent: both entry points write the same
  // stored state.
  model.OnEvent("state", OrderedJson{{"status", "connected"}});
  EXPECT_FALSE(model.Screen().claim_code);
  EXPECT_FALSE(model.Screen().claimed_by);
}

TEST(StatusViewModel, AnAnswerThatIsNoStateLeavesTheViewAsItWas) {
  StatusViewModel model;
  model.OnStateAnswer(State("connected", "ABC"));
  // This is a JSON string holding broken text, not an object, so it is refused. The default
  // StatusUpdate means neither a redraw nor a new request.
  EXPECT_EQ(model.OnStateAnswer(OrderedJson("{not json")), StatusUpdate{});
  // An object with an identity of the wrong kind is refused as a whole; the code and the badge
  // from the first state must survive.
  EXPECT_EQ(model.OnEvent("state", OrderedJson{{"identity", "{"}}), StatusUpdate{});
  EXPECT_EQ(model.Screen().badge.text, "connected");
  EXPECT_EQ(model.Screen().claim_code, "ABC");
}

}  // namespace
}  // namespace valdry::shell::views
