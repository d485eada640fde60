// The test-only reporter of the Win32 user interface, the same lines as the Qt shell's: test
// builds run with VALDRY_TEST_UI_EVENTS=1 write what the user interface does as
// "ui-test <what> <json>" lines on standard error, so that black-box tests can read the
// menu's labels, the windows' places and what the two views draw. Other builds, and test
// builds without the variable, write nothing.
// Threads: the user-interface thread.
#pragma once

#include <windows.h>

#include "common/json.h"

namespace valdry::shell::win32 {

class UiReporter {
 public:
  // True when the lines are written: callers skip gathering what they would report.
  static bool On();
  static void Report(std::string_view what, const OrderedJson& data);
  // {"x","y","w","h"} of a rectangle in screen pixels.
  static OrderedJson Geometry(const RECT& rect);
  // The window's rectangle on the screen.
  static OrderedJson WindowGeometry(HWND window);
};

}  // namespace valdry::shell::win32
