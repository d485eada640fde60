#include "net/mqtt/token.h"

namespace valdry::net::mqtt {

void detail::TokenState::Complete(Result<void> result) {
  {
    std::lock_guard lock(mu_);
    if (result_) return;
    result_ = std::move(result);
  }
  cv_.notify_all();
}

Result<void> Token::Wait(const Context& ctx) const {
  std::unique_lock lock(state_->mu_);
  if (auto waited = ctx.Wait(state_->cv_, lock, [&] { return state_->result_.has_value(); });
      !waited) {
    return waited.error();
  }
  return *state_->result_;
}

std::optional<Result<void>> Token::WaitFor(const Context& ctx,
                                           Context::Clock::duration timeout) const {
  std::unique_lock lock(state_->mu_);
  auto waited =
      ctx.WaitFor(state_->cv_, lock, timeout, [&] { return state_->result_.has_value(); });
  if (!waited) return Result<void>(waited.error());
  if (!*waited) return std::nullopt;
  return *state_->result_;
}

bool Token::Done() const {
  std::lock_guard lock(state_->mu_);
  return state_->result_.has_value();
}

}  // namespace valdry::net::mqtt
