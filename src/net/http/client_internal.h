// What the platform clients (client_linux.cpp, client_windows.cpp) share with the neutral part of
// the HTTP seam (client.cpp). Not for other modules.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "net/http/client.h"

namespace valdry::net::http {

// The limits every new request uses (SetTransferLimitsForTesting changes them).
TransferLimits CurrentTransferLimits();

// A kErrTransport error with `text`.
Error TransportError(std::string text);

// The scheme, in lower case, of the absolute URL `url`: any scheme parses (refusing one that
// is not http or https is the sending's business), but an http or https URL needs a host.
// Each platform parses with its own URL parser.
Result<std::string> ParseScheme(std::string_view url);

}  // namespace valdry::net::http
