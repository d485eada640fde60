#include "shell/views/focus_loss_grace.h"

#include <gtest/gtest.h>

#include <vector>

namespace valdry::shell::views {
namespace {

using namespace std::chrono_literals;
using Clock = FocusLossGrace::Clock;

// A person's clicks on the icon after the main window lost the focus: which ones show nothing.
TEST(FocusLossGrace, SwallowsOnlyTheClickThatTookTheFocus) {
  const Clock::time_point t0{};
  struct Case {
    const char* name;
    bool pointer_on_icon;
    std::vector<Clock::duration> clicks;  // after the focus loss
    std::vector<bool> swallowed;
  };
  const Case cases[] = {
      {"the click on the icon that took the focus", true, {20ms}, {true}},
      {"a quick second click shows the window", true, {20ms, 150ms}, {true, false}},
      {"a click long after the focus loss", true, {kFocusLossGrace + 1ms}, {false}},
      {"the focus went to another window", false, {100ms}, {false}},
  };
  for (const Case& c : cases) {
    FocusLossGrace grace;
    grace.FocusLost(t0, c.pointer_on_icon);
    for (size_t i = 0; i < c.clicks.size(); ++i) {
      EXPECT_EQ(grace.SwallowClick(t0 + c.clicks[i]), c.swallowed[i]) << c.name << ", click " << i;
    }
  }
}

TEST(FocusLossGrace, NothingIsSwallowedBeforeAFocusLossOrAfterAHideOnRequest) {
  FocusLossGrace grace;
  EXPECT_FALSE(grace.SwallowClick(Clock::now()));
  grace.FocusLost(Clock::now(), true);
  grace.Clear();  // hidden by Escape or a click meanwhile
  EXPECT_FALSE(grace.SwallowClick(Clock::now()));
}

}  // namespace
}  // namespace valdry::shell::views
