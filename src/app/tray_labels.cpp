/*
 * Builds both strings from the given state alone; a non-empty short code wins over a claimer, and
 * code_item never ends up empty.
 */
#include "app/tray_labels.h"

namespace valdry::app {

TrayLabels TrayLabelsFor(const ServiceState& state) {
  TrayLabels labels{.status_item = "Status: " + state.status, .code_item = ""};
  if (!state.short_code.empty()) {
    labels.code_item = "Short code: " + state.short_code;
  } else if (!state.claimed_by.empty()) {
    labels.code_item = "Claimed by: " + state.claimed_by;
  } else {
    labels.code_item = "Short code: \u2014";
  }
  return labels;
}

}  // namespace valdry::app
