/*
 * Doubles each '&' in a menu label, so "Ada & Bo" becomes "Ada && Bo".
 */
#include "shell/views/tray_menu.h"

namespace valdry::shell::views {

std::string WithoutMnemonics(std::string_view label) {
  std::string text;
  text.reserve(label.size());
  for (char c : label) {
    text += c;
    if (c == '&') text += '&';
  }
  return text;
}

}  // namespace valdry::shell::views
