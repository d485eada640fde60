// What the platform clients (client_linux.cpp, client_windows.cpp) share with the neutral part of
// the HTTP seam (client.cpp). Not for other modules.
#pragma once

#include <optional>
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
// A plainly well-formed web URL is read without a parser (PlainWebScheme); any other is parsed
// with the platform's own (PlatformParseScheme), whose errors are the ones callers see.
Result<std::string> ParseScheme(std::string_view url);
Result<std::string> PlatformParseScheme(std::string_view url);

// "http" or "https" for a URL that is plainly well formed in every part, so that any URL
// parser takes it: the scheme in any case, then "//", a host name of letters, digits, dots and
// hyphens (no user, no bracketed address), an optional port of 1 to 65535, and a rest of
// printable ASCII without spaces, quotes, angle brackets or backslashes whose '%' each start a
// two-digit escape, 64 KiB at most. Nothing for any other URL, which may still be valid. On Linux
// this keeps the checks of the update check's URLs from loading libcurl's URL parser.
std::optional<std::string> PlainWebScheme(std::string_view url);

}  // namespace valdry::net::http
