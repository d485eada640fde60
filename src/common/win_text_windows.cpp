/*
 * Converts text between UTF-8 and UTF-16 and turns system error codes into messages. Each
 * conversion calls the API twice, first without an output buffer to learn the length, then to fill
 * a string of that size. The functions share no state and can be called in any order.
 */
#include "common/win_text_windows.h"

#include <windows.h>

namespace valdry::win {

std::wstring Widen(std::string_view text) {
  // The API treats a length of zero as an error, so empty text returns early.
  if (text.empty()) return {};
  const int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

std::string Narrow(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size,
                      nullptr, nullptr);
  return text;
}

std::string ErrorText(unsigned long code) {
  char* buffer = nullptr;
  // The system allocates the message and stores its address through the cast pointer, so LocalFree
  // must release it. On failure the pointer stays null, which LocalFree accepts.
  const DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<char*>(&buffer), 0, nullptr);
  std::string text = length > 0 ? std::string(buffer, length) : "error " + std::to_string(code);
  LocalFree(buffer);
  // Strips from the end one character at a time: "Access is denied.\r\n" becomes "Access is
  // denied".
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) {
    text.pop_back();
  }
  return text;
}

}  // namespace valdry::win
