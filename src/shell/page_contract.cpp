/*
 * Answers a page's call by comparing its name, case included, with kPageMethods and running the
 * matching entry's function.
 */
#include "shell/page_contract.h"

#include <string>

namespace valdry::shell {

Result<OrderedJson> CallPageMethod(const PageTargets& targets, std::string_view method) {
  for (const PageMethod& known : kPageMethods) {
    if (known.name == method) return known.answer(targets);
  }
  return Error("unknown method " + std::string(method));
}

}  // namespace valdry::shell
