// UTF-8 <-> UTF-16 for the Windows API, which takes and gives wide texts. Windows builds only.
#pragma once

#include <string>
#include <string_view>

namespace valdry::win {

std::wstring Widen(std::string_view text);
std::string Narrow(std::wstring_view wide);

}  // namespace valdry::win
