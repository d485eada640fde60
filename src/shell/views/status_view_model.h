// What the main window shows, with the page's rules (frontend/src/ui/StatusView.tsx,
// StatusBadge.tsx): the header with the status badge, the "Claimed by" line after a claim,
// the claim card while a code is pending, the system card once a state is known, and the
// "View logs" action. The model holds the last service state received, replaced whole by each
// GetState answer and each "state" event; "status", "short_code" and "claimed" only ask for
// the state again. Texts are plain text, to be drawn as they are (no markup, no '&'
// mnemonics).
// Threads: the window's user-interface thread only (the model holds no lock).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "shell/views/page_records.h"
#include "shell/views/palette.h"

namespace valdry::shell::views {

// The fixed texts of the status view.
inline constexpr std::string_view kStatusTitle = "Valdry";
inline constexpr std::string_view kStatusDescription = "ORVI companion · listens on MQTT";
inline constexpr std::string_view kClaimedByLabel = "Claimed by";
inline constexpr std::string_view kClaimTitle = "Claim this device";
inline constexpr std::string_view kClaimHint = "Enter this code in the ORVI web UI";
inline constexpr std::string_view kSystemTitle = "System";
// The full-width button at the bottom: it calls OpenLogs (page_contract.h) and ignores the
// answer; the status view itself does not change.
inline constexpr std::string_view kViewLogsLabel = "View logs";

enum class BadgeVariant { kSuccess, kDestructive, kSecondary };
// kSpinner turns one full turn a second at constant speed.
enum class BadgeIcon { kNone, kCheck, kSpinner };

struct Badge {
  BadgeVariant variant = BadgeVariant::kSecondary;
  BadgeIcon icon = BadgeIcon::kSpinner;
  std::string text;
  Colour fill = Colour::kSecondary;
  Colour text_colour = Colour::kSecondaryForeground;
  friend bool operator==(const Badge&, const Badge&) = default;
};

// The badge of a link status: "connected" and "disconnected" their own; any other status,
// also none yet, as itself ("starting" when empty) with the spinner.
Badge BadgeFor(std::string_view status);

// The screen, top to bottom: the header card (server icon, kStatusTitle, the badge,
// kStatusDescription, and the "Claimed by" line when there is a claimer), the claim card (key
// icon, kClaimTitle, kClaimHint, the code in monospace), the system card (kSystemTitle, the
// lines in monospace), then the kViewLogsLabel button with the terminal icon.
struct StatusScreen {
  Badge badge;
  // The claimer's name on the "Claimed by" line; no line when absent.
  std::optional<std::string> claimed_by;
  // The pending claim code exactly as received; no claim card when absent.
  std::optional<std::string> claim_code;
  // The system card's lines: "<computer name> · <platform>", the OS, and the Linux system
  // model when there is one; no card before the first state.
  std::optional<std::vector<std::string>> system_lines;
};

// What a change asks of the window.
struct StatusUpdate {
  bool redraw = false;     // the screen may differ: draw Screen() again
  bool ask_state = false;  // call GetState and hand its answer to OnStateAnswer
  friend bool operator==(const StatusUpdate&, const StatusUpdate&) = default;
};

class StatusViewModel {
 public:
  // The answer of a GetState call (asked when the window opens and after each StatusUpdate
  // with ask_state). An answer that cannot become a state changes nothing.
  StatusUpdate OnStateAnswer(const OrderedJson& answer);
  // An event: "state" replaces the state with its payload; "status", "short_code" and
  // "claimed" ask for the state again; others do not concern this view.
  StatusUpdate OnEvent(std::string_view event, const OrderedJson& payload);

  // The last state received, if any.
  const std::optional<ServiceStateRecord>& State() const { return state_; }
  StatusScreen Screen() const;

 private:
  std::optional<ServiceStateRecord> state_;
};

}  // namespace valdry::shell::views
