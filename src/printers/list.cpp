#include "printers/list.h"

#include <algorithm>

#include "common/text.h"
#include "printers/list_platform.h"

namespace valdry::printers {

std::vector<std::string> List(const Context& ctx) { return Normalize(list(ctx)); }

std::vector<std::string> Normalize(const std::vector<std::string>& raw) {
  std::vector<std::string> names;
  names.reserve(raw.size());
  for (const std::string& name : raw) {
    const std::string_view trimmed = TrimSpace(name);
    if (!trimmed.empty()) names.emplace_back(trimmed);
  }
  // std::string compares as unsigned bytes: upper case before lower case.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

ListAhead::ListAhead(Lister list, Clock::duration fresh_for, std::function<Clock::time_point()> now)
    : list_(std::move(list)), fresh_for_(fresh_for), now_(std::move(now)) {
  early_ = std::async(std::launch::async, [this] {
    auto names = list_();
    return std::make_pair(std::move(names), now_());
  });
}

std::vector<std::string> ListAhead::Take() {
  {
    MutexLock lock(mu_);
    if (early_.valid()) {
      auto [names, ended] = early_.get();
      if (now_() - ended <= fresh_for_) return std::move(names);
    }
  }
  return list_();
}

}  // namespace valdry::printers
