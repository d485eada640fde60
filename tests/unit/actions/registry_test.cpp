/*
 * Checks how a Registry built from a list of shared actions resolves names, and that Notify hands
 * its payload back. Named supplies actions whose result is just the id they were given, so running
 * what Get returns tells which of two equally named actions was kept.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "actions/action.h"
#include "actions/notify.h"
#include "actions/place_file.h"
#include "actions/print.h"

namespace valdry::actions {
namespace {

class Named : public Action {
 public:
  Named(std::string name, int id) : name_(std::move(name)), id_(id) {}
  Result<Json> Execute(const Context&, const Payload&) override { return Json(id_); }
  std::string Name() const override { return name_; }

 private:
  std::string name_;
  int id_;
};

// Puts names into a fixed order, so that the comparison does not depend on the order in which
// Names() lists them.
std::vector<std::string> Sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Registry, TheLaterOfTwoActionsWithOneNameWins) {
  Registry registry({std::make_shared<Named>("Print", 1), std::make_shared<Named>("Print", 2)});
  EXPECT_EQ(registry.Names(), std::vector<std::string>{"Print"});
  auto action = registry.Get("Print");
  ASSERT_NE(action, nullptr);
  // The result 2 is the second action's id; had the first been kept, this would be 1.
  EXPECT_EQ(*action->Execute(Context(), Json::object()), Json(2));
}

TEST(Registry, NamesMatchExactlyIncludingLetterCase) {
  Registry registry({std::make_shared<Named>("Print", 1)});
  EXPECT_NE(registry.Get("Print"), nullptr);
  EXPECT_EQ(registry.Get("print"), nullptr);
  // A trailing blank makes a different name, so lookups do not trim what they are given.
  EXPECT_EQ(registry.Get("Print "), nullptr);
  EXPECT_EQ(registry.Get(""), nullptr);
}

TEST(Registry, AnEmptyListGivesAnEmptyRegistry) {
  Registry registry(std::vector<std::shared_ptr<Action>>{});
  EXPECT_TRUE(registry.Names().empty());
  EXPECT_EQ(registry.Get("Notify"), nullptr);
}

TEST(Registry, TheProgramsActions) {
  Registry registry(
      {std::make_shared<Print>(), std::make_shared<PlaceFile>(), std::make_shared<Notify>()});
  EXPECT_EQ(Sorted(registry.Names()), (std::vector<std::string>{"Notify", "PlaceFile", "Print"}));
}

TEST(Notify, ReturnsThePayloadAndNeverFails) {
  Notify notify;
  EXPECT_EQ(*notify.Execute(Context(), Json::object()), Json::object());
  const Json payload = {{"msg", "hello"}, {"n", 2.5}};
  EXPECT_EQ(*notify.Execute(Context(), payload), payload);
  // A null payload comes back as {} and not as null, so the result is an object here too.
  EXPECT_EQ(*notify.Execute(Context(), Json()), Json::object());  // a missing payload
}

}  // namespace
}  // namespace valdry::actions
