#include "actions/action.h"

namespace valdry::actions {

Registry::Registry(const std::vector<std::shared_ptr<Action>>& actions) {
  for (const auto& action : actions) actions_[action->Name()] = action;
}

std::shared_ptr<Action> Registry::Get(std::string_view name) const {
  auto it = actions_.find(name);
  return it == actions_.end() ? nullptr : it->second;
}

std::vector<std::string> Registry::Names() const {
  std::vector<std::string> names;
  names.reserve(actions_.size());
  for (const auto& [name, action] : actions_) names.push_back(name);
  return names;
}

}  // namespace valdry::actions
