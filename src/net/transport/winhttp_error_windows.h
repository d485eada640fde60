// The text of a WinHTTP or Win32 error code, for the errors of every WinHTTP caller (the
// HTTPS client, the proxy lookup, the WebSocket link): "<message> (winhttp error <code>)".
// Windows builds only.
// Threads: any.
#pragma once

#include <string>

namespace valdry::net::transport {

std::string WinHttpErrorText(unsigned long code);

}  // namespace valdry::net::transport
