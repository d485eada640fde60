// The one process-wide HTTP client (libcurl): certificates always verified (plus the trust
// anchors of VALDRY_CA_FILE), redirects followed, only http and https (after redirects too),
// no overall time-out, but a connection that cannot be opened within 30 s or a transfer that
// moves no data for 60 s fails. Every request ends promptly when its Context ends.
// Threads: any thread may send requests, several at once; each request has its own handle.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"

namespace valdry::http {

// Error kind of a failure to send the request or to receive the response; callers wrap it
// ("download pdf: ..."). When the request ended because its Context ended, the error is the
// Context's own Err() ("context canceled" / "context deadline exceeded") instead.
inline constexpr std::string_view kErrTransport = "http transport";

struct Request {
  std::string method = "GET";       // "GET" or "POST"
  std::string url;                  // absolute http:// or https:// URL
  std::optional<std::string> body;  // POST: these bytes with their length and no content type
};

struct Response {
  long status = 0;
  std::string body;  // empty for Stream
};

// Receives the body piece by piece; an error aborts the transfer and is returned by Stream.
using BodySink = std::function<Result<void>(std::string_view chunk)>;

// Checks that `url` can be requested: an absolute http or https URL. Its error is the
// "request cannot be built" error that callers pass on unchanged.
Result<void> ValidateUrl(std::string_view url);

// Sends `request` and hands the body to `sink` as it arrives, without holding it; returns the
// status code. Errors: ValidateUrl's, the sink's own error unchanged, or kErrTransport.
Result<long> Stream(const Context& ctx, const Request& request, const BodySink& sink);

// Sends `request` and collects the body, at most `max_body` bytes (more is a kErrTransport
// error "response body larger than N bytes").
Result<Response> Fetch(const Context& ctx, const Request& request, std::size_t max_body);

// The limits that stop a dead peer from holding a request forever.
struct TransferLimits {
  std::chrono::milliseconds connect{30'000};  // to open the connection (TLS handshake included)
  std::chrono::seconds stall{60};             // with no data moving in either direction
};

// Replaces the limits of every later request in this process. For tests only, so that they
// need not wait a minute for a stalled peer.
void SetTransferLimitsForTesting(TransferLimits limits);

}  // namespace valdry::http
