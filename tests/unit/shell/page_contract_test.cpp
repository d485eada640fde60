#include "shell/page_contract.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace valdry::shell {
namespace {

// Each method reaches its own target and answers with what that target gives; a name the
// table does not hold is refused with the text the page shows.
TEST(PageContract, EachMethodReachesItsTargetAndUnknownNamesAreRefused) {
  std::vector<std::string> reached;
  const PageTargets targets{
      .service = ExposedService{
          .get_state =
              [&] {
                reached.push_back("state");
                return OrderedJson{{"status", "connected"}};
              },
          .get_logs =
              [&] {
                reached.push_back("logs");
                return OrderedJson::array();
              },
      },
      .open_logs = [&] { reached.push_back("open logs"); },
  };
  struct Case {
    std::string method;
    std::string answer;  // the JSON answered, or the error text
    std::vector<std::string> reached;
  };
  for (const Case& c : std::vector<Case>{
           {"GetState", R"({"status":"connected"})", {"state"}},
           {"GetLogs", "[]", {"logs"}},
           {"OpenLogs", "null", {"open logs"}},
           {"Nope", "unknown method Nope", {}},
           {"getstate", "unknown method getstate", {}},
           {"", "unknown method ", {}},
       }) {
    reached.clear();
    const Result<OrderedJson> answer = CallPageMethod(targets, c.method);
    EXPECT_EQ(answer.ok() ? answer->dump() : answer.error().Text(), c.answer) << c.method;
    EXPECT_EQ(reached, c.reached) << c.method;
  }
}

}  // namespace
}  // namespace valdry::shell
