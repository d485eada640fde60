// Notify: acknowledges a message from the backend and does nothing else.
#pragma once

#include "actions/action.h"

namespace valdry::actions {

class Notify : public Action {
 public:
  // Returns the payload itself (an empty object when absent); never fails.
  Result<Json> Execute(const Context& ctx, const Payload& payload) override;
  std::string Name() const override { return "Notify"; }
};

}  // namespace valdry::actions
