/*
 * Writes each event as one line on standard error when On() allows it, which without the test
 * hooks is fixed at false.
 */
#include "shell/win32/ui_reporter.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace valdry::shell::win32 {

#ifdef VALDRY_TEST_HOOKS
bool UiReporter::On() {
  // Read once, at the first call; later changes to the variable have no effect.
  static const bool on = [] {
    const char* value = std::getenv("VALDRY_TEST_UI_EVENTS");
    return value != nullptr && std::string(value) == "1";
  }();
  return on;
}
#else
bool UiReporter::On() { return false; }
#endif

void UiReporter::Report(std::string_view what, const OrderedJson& data) {
  if (!On()) return;
  // A string_view need not end in a zero, so its length is passed as the precision.
  std::fprintf(stderr, "ui-test %.*s %s\n", static_cast<int>(what.size()), what.data(),
               EncodeJson(data).c_str());
  std::fflush(stderr);
}

OrderedJson UiReporter::Geometry(const RECT& rect) {
  return OrderedJson{{"x", rect.left},
                     {"y", rect.top},
                     {"w", rect.right - rect.left},
                     {"h", rect.bottom - rect.top}};
}

OrderedJson UiReporter::WindowGeometry(HWND window) {
  RECT rect{};
  GetWindowRect(window, &rect);
  return Geometry(rect);
}

}  // namespace valdry::shell::win32
