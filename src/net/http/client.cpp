// The platform-neutral part of the HTTP seam: request checks, the collecting Fetch, and the
// transfer limits. The clients themselves live in client_linux.cpp and client_windows.cpp.
#include "net/http/client.h"

#include <atomic>

#include <fmt/format.h>

#include "common/text.h"
#include "net/http/client_internal.h"

namespace valdry::net::http {
namespace {

std::atomic<long long> g_connect_limit_ms{TransferLimits{}.connect.count()};
std::atomic<long long> g_stall_limit_s{TransferLimits{}.stall.count()};

}  // namespace

TransferLimits CurrentTransferLimits() {
  return TransferLimits{std::chrono::milliseconds(g_connect_limit_ms.load()),
                        std::chrono::seconds(g_stall_limit_s.load())};
}

Error TransportError(std::string text) {
  return Error(std::move(text), std::string(kErrTransport));
}

void SetTransferLimitsForTesting(TransferLimits limits) {
  g_connect_limit_ms = limits.connect.count();
  g_stall_limit_s = limits.stall.count();
}

Result<void> ValidateUrl(std::string_view url) {
  auto scheme = ParseScheme(url);
  if (!scheme.ok()) return scheme.error();
  return Ok();
}

Result<long> Client::Stream(const Context& ctx, const Request& request, const BodySink& sink,
                            const StatusCheck& read_body) {
  if (request.method != "GET" && request.method != "POST") {
    return Error(fmt::format("unsupported method {}", Quote(request.method)));
  }
  auto scheme = ParseScheme(request.url);
  if (!scheme.ok()) return scheme.error();
  // Only the web's own schemes are sent; any other (file, ftp, ...) fails as a transfer that
  // could not be made, so that a caller reports it as a failed fetch.
  if (*scheme != "http" && *scheme != "https") {
    return TransportError(fmt::format("unsupported protocol scheme {}", Quote(*scheme)));
  }
  if (auto live = ctx.Check(); !live.ok()) return live.error();
  return send(ctx, request, sink, read_body);
}

Result<Response> Client::Fetch(const Context& ctx, const Request& request, std::size_t max_body) {
  Response response;
  auto status = Stream(
      ctx, request,
      [&](std::string_view chunk) -> Result<void> {
        if (chunk.size() > max_body - response.body.size()) {
          return Error(fmt::format("response body larger than {} bytes", max_body),
                       std::string(kErrBody));
        }
        response.body.append(chunk);
        return Ok();
      },
      [](long code) { return code == 200; });
  if (!status.ok()) return status.error();
  response.status = *status;
  return response;
}

}  // namespace valdry::net::http
