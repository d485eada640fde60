#include "app/tray_labels.h"

#include <gtest/gtest.h>

namespace valdry::app {
namespace {

ServiceState State(std::string status, std::string short_code, std::string claimed_by) {
  ServiceState state;
  state.status = std::move(status);
  state.short_code = std::move(short_code);
  state.claimed_by = std::move(claimed_by);
  return state;
}

TEST(TrayLabels, CodeItemShowsTheCodeThenTheClaimerThenADash) {
  struct Case {
    ServiceState state;
    TrayLabels want;
  };
  const Case cases[] = {
      // Before the device link reports anything: the status loses its ellipsis.
      {State("starting", "", ""), {"Status: starting", "Short code: \u2014"}},
      {State("connected", "AB12CD", ""), {"Status: connected", "Short code: AB12CD"}},
      {State("connected", "", "Ada Lovelace"), {"Status: connected", "Claimed by: Ada Lovelace"}},
      // A new code after a claim: the code waits to be entered, so it wins.
      {State("disconnected", "X-9", "Ada Lovelace"), {"Status: disconnected", "Short code: X-9"}},
      // A claimer with an empty last name keeps the trailing blank.
      {State("connected", "", "Ada "), {"Status: connected", "Claimed by: Ada "}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrayLabelsFor(c.state), c.want)
        << c.state.status << " / " << c.state.short_code << " / " << c.state.claimed_by;
  }
}

}  // namespace
}  // namespace valdry::app
