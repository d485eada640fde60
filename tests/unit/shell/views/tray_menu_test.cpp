/*
 * Checks that WithoutMnemonics doubles each ampersand in a menu label and leaves other text,
 * markup included, alone.
 */
#include "shell/views/tray_menu.h"

#include <gtest/gtest.h>

namespace valdry::shell::views {
namespace {

// Neighbouring ampersands are doubled one by one: two become four.
TEST(TrayMenu, LabelsShowEveryAmpersandAsItself) {
  const struct {
    std::string_view label;
    std::string want;
  } cases[] = {
      {"Claimed by: Ada Lovelace", "Claimed by: Ada Lovelace"},
      {"Claimed by: Ada & Bo", "Claimed by: Ada && Bo"},
      {"Claimed by: &&<b>x</b>&", "Claimed by: &&&&<b>x</b>&&"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(WithoutMnemonics(c.label), c.want) << c.label;
}

}  // namespace
}  // namespace valdry::shell::views
