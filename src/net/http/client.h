// The program's HTTP seam (Client) and its one process-wide client (libcurl): certificates
// always verified (plus the trust anchors of VALDRY_CA_FILE), redirects followed, only http
// and https (after redirects too), no overall time-out, but a connection that cannot be
// opened within 30 s or a transfer that moves no data for 60 s fails. Every request ends
// promptly when its Context ends.
// Threads: any thread may send requests, several at once; each request has its own handle.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"

namespace valdry::net::http {

// Error kind of a failure to send the request or to receive the answer's status line and
// headers; callers wrap it ("download pdf: ..."). When the request ended because its Context
// ended, the error is the Context's own Err() ("context canceled" / "context deadline
// exceeded") instead.
inline constexpr std::string_view kErrTransport = "http transport";

// Error kind of a failure while receiving the body of an answer whose status line and headers
// had arrived (the connection dropped, the peer stalled, the body was too large). Callers
// report it as a failure of the step that uses the body ("decode init response: ...").
inline constexpr std::string_view kErrBody = "http body";

struct Request {
  std::string method = "GET";       // "GET" or "POST"
  std::string url;                  // absolute http:// or https:// URL
  std::optional<std::string> body;  // POST: these bytes with their length and no content type
};

struct Response {
  long status = 0;
  std::string body;  // empty for Stream, and for an answer whose body was not read
};

// Receives the body piece by piece; an error aborts the transfer and is returned by Stream.
using BodySink = std::function<Result<void>(std::string_view chunk)>;

// Told the final answer's status once its status line and headers have arrived, before any of
// its body: true reads the body into the sink, false ends the transfer with the body unread.
using StatusCheck = std::function<bool(long status)>;

// Checks that `url` can be parsed as an absolute URL with a host. Its error is the "request
// cannot be built" error that callers pass on unchanged. A URL of another scheme than http or
// https is well formed: sending it fails (kErrTransport).
Result<void> ValidateUrl(std::string_view url);

// The one seam between the program and HTTP: every request goes through a Client, the shared
// one below in the program, a scripted one in unit tests.
// Threads: any thread may send requests, several at once.
class Client {
 public:
  virtual ~Client() = default;

  // Sends `request` and hands the body to `sink` as it arrives, without holding it; returns
  // the final answer's status code. When `read_body` is given it decides, from the status,
  // whether the body is read at all. Errors: ValidateUrl's; kErrTransport (a scheme other
  // than http or https included); kErrBody; the sink's own error unchanged.
  Result<long> Stream(const Context& ctx, const Request& request, const BodySink& sink,
                      const StatusCheck& read_body = {});

  // Sends `request` and collects the body of a 200 answer, at most `max_body` bytes (more is
  // a kErrBody error "response body larger than N bytes"). The body of any other answer is not
  // read: the Response carries the status and an empty body.
  Result<Response> Fetch(const Context& ctx, const Request& request, std::size_t max_body);

 protected:
  // Sends a request whose method and URL Stream has checked.
  virtual Result<long> send(const Context& ctx, const Request& request, const BodySink& sink,
                            const StatusCheck& read_body) = 0;
};

// The program's shared client (libcurl), for the life of the process.
std::shared_ptr<Client> SharedClient();

// The limits that stop a dead peer from holding a request forever.
struct TransferLimits {
  std::chrono::milliseconds connect{30'000};  // to open the connection (TLS handshake included)
  std::chrono::seconds stall{60};             // with no data moving in either direction
};

// Replaces the limits of every later request in this process. For tests only, so that they
// need not wait a minute for a stalled peer.
void SetTransferLimitsForTesting(TransferLimits limits);

}  // namespace valdry::net::http
