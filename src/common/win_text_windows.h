// Texts for and from the Windows API: UTF-8 <-> UTF-16 (the API takes and gives wide texts), and
// the system's message for an error code. Windows builds only.
#pragma once

#include <string>
#include <string_view>

namespace valdry::win {

std::wstring Widen(std::string_view text);
std::string Narrow(std::wstring_view wide);

// The system's message for a Win32 error code, without the trailing line break and full stop.
std::string ErrorText(unsigned long code);

}  // namespace valdry::win
