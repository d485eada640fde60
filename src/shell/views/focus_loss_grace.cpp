#include "shell/views/focus_loss_grace.h"

namespace valdry::shell::views {

void FocusLossGrace::FocusLost(Clock::time_point now, bool pointer_on_icon) {
  armed_ = pointer_on_icon;
  lost_at_ = now;
}

void FocusLossGrace::Clear() { armed_ = false; }

bool FocusLossGrace::SwallowClick(Clock::time_point now) {
  const bool swallow = armed_ && now - lost_at_ < kFocusLossGrace;
  armed_ = false;  // a later click is the user's next one
  return swallow;
}

}  // namespace valdry::shell::views
