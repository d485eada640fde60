// Action: the contract of every command the backend can send, and the Registry that maps an
// action name to its implementation. Threads: the registry is immutable after construction;
// built-in actions keep no state, so Execute may run on several threads at once.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"

namespace valdry::actions {

// The payload of an inbound message: a JSON object (numbers may be integers or doubles; readers
// treat every number as a 64-bit floating-point value). A missing payload is an empty object.
using Payload = Json;

class Action {
 public:
  virtual ~Action() = default;
  // Runs the action synchronously. Only the error decides the outcome; the result (any JSON
  // value, null when absent) is for callers that want it.
  virtual Result<Json> Execute(const Context& ctx, const Payload& payload) = 0;
  // The fixed name: the registry key and the "action" field of a message ("Print").
  virtual std::string Name() const = 0;
};

class Registry {
 public:
  Registry() = default;
  // Enters the actions in list order under their Name(); a later action replaces an earlier
  // one of the same name.
  explicit Registry(const std::vector<std::shared_ptr<Action>>& actions);

  // The action registered under exactly `name` (letter case included), or nullptr.
  std::shared_ptr<Action> Get(std::string_view name) const;
  // The registered names, in no defined order.
  std::vector<std::string> Names() const;

 private:
  std::map<std::string, std::shared_ptr<Action>, std::less<>> actions_;
};

}  // namespace valdry::actions
