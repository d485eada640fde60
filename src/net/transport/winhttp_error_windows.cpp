#include <windows.h>
// windows.h first: winhttp.h uses its types.
#include <winhttp.h>

#include "net/transport/winhttp_error_windows.h"

#include <fmt/format.h>

#include "common/win_text_windows.h"

namespace valdry::net::transport {

// WinHTTP's own codes (12xxx) have their messages in winhttp.dll, not in the system table.
std::string WinHttpErrorText(unsigned long code) {
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM |
          FORMAT_MESSAGE_IGNORE_INSERTS,
      GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (length > 0 && buffer != nullptr) {
    text = win::Narrow(std::wstring_view(buffer, length));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.' ||
                             text.back() == ' ')) {
      text.pop_back();
    }
  }
  if (buffer != nullptr) LocalFree(buffer);
  if (text.empty()) {
    // Not every system carries WinHTTP's message table; name the common failures ourselves.
    switch (code) {
      case ERROR_WINHTTP_TIMEOUT:
        text = "the operation timed out";
        break;
      case ERROR_WINHTTP_NAME_NOT_RESOLVED:
        text = "the server name could not be resolved";
        break;
      case ERROR_WINHTTP_CANNOT_CONNECT:
        text = "cannot connect to the server";
        break;
      case ERROR_WINHTTP_CONNECTION_ERROR:
        text = "the connection was reset";
        break;
      case ERROR_WINHTTP_REDIRECT_FAILED:
        text = "the redirect failed";
        break;
      case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
        text = "invalid server response";
        break;
      case ERROR_WINHTTP_SECURE_FAILURE:
        text = "TLS: the server certificate is not valid";
        break;
      case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
        // wine reports a certificate for another name, and a proxy's refusal of the tunnel,
        // this way too.
        text = "TLS: the secure channel failed";
        break;
      case ERROR_WINHTTP_OPERATION_CANCELLED:
        text = "the request was cancelled";
        break;
      default:
        return fmt::format("winhttp error {}", code);
    }
  }
  return fmt::format("{} (winhttp error {})", text, code);
}

}  // namespace valdry::net::transport
