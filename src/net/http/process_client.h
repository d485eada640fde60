// Requests made by a short-lived copy of this program, so that the HTTP client's libraries and
// what they allocate leave with that copy: on Linux, loading libcurl maps 28 more libraries and
// touches much of OpenSSL, which a long-idle agent would otherwise keep for one small request
// now and then (the update check). The copy is started as `<program> --helper-fetch <url>
// <max body>`, makes one GET with the shared client and writes the outcome to its standard
// output; the codec of that outcome is here too, pure, for the tests.
// Threads: any thread may send requests, several at once (each starts its own copy).
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "net/http/client.h"

namespace valdry::net::http {

// The command-line argument that makes the program a helper (command_line.h hands it over).
inline constexpr std::string_view kHelperFetchArg = "--helper-fetch";

// A client whose requests each run in a new copy of the program `command` names: its first
// element is what is started, the rest come before the helper's arguments. It sends GET requests
// without a body and reads the body of a 200 answer only, at most `max_body` bytes, as Fetch asks
// (a Stream whose status check wants another answer's body gets an error). A copy that cannot be
// started, that fails or whose output is not an outcome is a kErrTransport error; the copy's
// own error comes back with its text and its kind (kErrTransport, kErrBody). When the Context
// ends the copy is killed. The URL is on the copy's command line, which the machine's other
// users can read: only for URLs that carry no secret (the update server's files).
std::shared_ptr<Client> NewProcessClient(std::vector<std::string> command, std::size_t max_body);

// The client for the occasional small request of a long-running agent: on Linux a process
// client running `program` (this program's file); on Windows the shared client (WinHTTP is
// part of the system and stays loaded anyway). A build with test hooks starts the program
// through VALDRY_TEST_PROGRAM_LAUNCHER when that is set (an emulator for another
// architecture's program).
std::shared_ptr<Client> OccasionalClient(const std::string& program, std::size_t max_body);

// The helper's side: `args` are what follows kHelperFetchArg (the URL and the most bytes of
// body). Makes the request with SharedClient() and writes its outcome to `out`; returns the
// exit status (0 when an outcome was written, 2 for arguments that are not a URL and a size).
int RunHelperFetch(std::span<const std::string_view> args, std::FILE* out);

// The outcome as the helper writes it: "status <code>\n" and the body, or
// "error <kind>\n<text>" with kind "transport", "body" or "other".
std::string EncodeOutcome(const Result<Response>& outcome);
// Reads an outcome; an error (kErrTransport) for output that is not one.
Result<Result<Response>> DecodeOutcome(std::string_view output);

}  // namespace valdry::net::http
