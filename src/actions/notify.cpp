#include "actions/notify.h"

namespace valdry::actions {

Result<Json> Notify::Execute(const Context& /*ctx*/, const Payload& payload) {
  return payload.is_object() ? payload : Json::object();
}

}  // namespace valdry::actions
