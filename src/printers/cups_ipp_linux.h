// The printer listing over IPP, without libcups (the pieces: cups_ipp.h). It asks the CUPS
// server that libcups would ask, over its local socket or the loopback interface, and only
// where the answer gives the same names as cupsGetDests2; everywhere else it returns an error
// and the caller lists with libcups.
//
// The request is a fixed HTTP/1.1 POST written here by hand: the program's HTTP client is
// libcurl, whose loading is what this listing avoids, and cupsd answers an IPP request with a
// Content-Length (it sends chunked answers only when built to), so a request, the head of the
// answer (read with the transport's bounded reader) and that many bytes are all it takes.
// Threads: any, several at once.
#pragma once

#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace valdry::printers {

// The names as cupsGetDests2 would give them (not yet cleaned up: see Normalize), or an error
// when this listing cannot stand in for libcups's here: avahi-daemon runs (libcups would add
// the IPP printers it finds on the network), a server on another host or with required
// encryption, no server listening where libcups would connect, an answer other than a plain
// IPP answer, `ctx` ended, or 5 s passed.
Result<std::vector<std::string>> ListOverIpp(const Context& ctx);

}  // namespace valdry::printers
