/*
 * Keeps the last service state and works out from it what the status view draws. Answers and
 * events either replace that state or ask for a new one; Screen() builds its texts afresh at each
 * call, so nothing derived from an older state lingers.
 */
#include "shell/views/status_view_model.h"

#include <utility>

#include "shell/page_contract.h"

namespace valdry::shell::views {

Badge BadgeFor(std::string_view status) {
  if (status == "connected") {
    return {BadgeVariant::kSuccess, BadgeIcon::kCheck, "connected", Colour::kSuccess,
            Colour::kWhite};
  }
  if (status == "disconnected") {
    return {BadgeVariant::kDestructive, BadgeIcon::kNone, "disconnected", Colour::kDestructive,
            Colour::kDestructiveForeground};
  }
  return {BadgeVariant::kSecondary, BadgeIcon::kSpinner,
          status.empty() ? std::string("starting") : std::string(status), Colour::kSecondary,
          Colour::kSecondaryForeground};
}

StatusUpdate StatusViewModel::OnStateAnswer(const OrderedJson& answer) {
  auto state = BuildServiceState(answer);
  if (!state) return {};
  state_ = std::move(*state);
  return {.redraw = true};
}

StatusUpdate StatusViewModel::OnEvent(std::string_view event, const OrderedJson& payload) {
  if (event == page_event::kState) return OnStateAnswer(payload);
  if (event == page_event::kStatus || event == page_event::kShortCode ||
      event == page_event::kClaimed) {
    // The payload is left unread: the redraw comes later, when the GetState answer reaches
    // OnStateAnswer.
    return {.ask_state = true};
  }
  return {};
}

StatusScreen StatusViewModel::Screen() const {
  StatusScreen screen;
  // Before the first state, "starting" matches neither named status in BadgeFor and so gets the
  // spinner.
  screen.badge = BadgeFor(state_ ? std::string_view(state_->status) : "starting");
  if (!state_) return screen;
  // Empty strings become absent values, which makes the layout leave out the row or card
  // altogether.
  if (!state_->claimed_by.empty()) screen.claimed_by = state_->claimed_by;
  if (!state_->short_code.empty()) screen.claim_code = state_->short_code;
  const SystemRecord& system = state_->identity.device_system;
  std::vector<std::string> lines{system.computer_name + " · " + state_->identity.device_platform,
                                 system.os};
  if (!system.linux_system.empty()) lines.push_back(system.linux_system);
  screen.system_lines = std::move(lines);
  return screen;
}

}  // namespace valdry::shell::views
