// The tray menu's two information items as the service state gives them (refreshTray).
// Threads: any (no state).
#pragma once

#include <string>

#include "app/service_binding.h"

namespace valdry::app {

struct TrayLabels {
  std::string status_item;  // "Status: <status>"
  // "Short code: <code>" while a claim code waits; otherwise "Claimed by: <claimer>" once
  // claimed; otherwise "Short code: —".
  std::string code_item;
  bool operator==(const TrayLabels&) const = default;
};

TrayLabels TrayLabelsFor(const ServiceState& state);

}  // namespace valdry::app
