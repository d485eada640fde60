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

namespace {

bool IsHostByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// Four decimal numbers of 0 to 255 without leading zeros, joined by dots.
bool IsDottedQuad(std::string_view host) {
  int parts = 0;
  while (true) {
    const std::size_t dot = host.find('.');
    const std::string_view part = host.substr(0, dot);
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part.front() == '0')) return false;
    int value = 0;
    for (char c : part) {
      if (!IsAsciiDigit(c)) return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255 || ++parts > 4) return false;
    if (dot == std::string_view::npos) return parts == 4;
    host.remove_prefix(dot + 1);
  }
}

// A host name whose labels are letters, digits and inner hyphens, with a letter somewhere (a
// name of digits alone is an address in one of its many spellings), or a dotted-quad address.
bool IsPlainHost(std::string_view host) {
  if (IsDottedQuad(host)) return true;
  bool letter = false;
  std::string_view rest = host;
  while (true) {
    const std::size_t dot = rest.find('.');
    const std::string_view label = rest.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      if (!IsHostByte(c)) return false;
      if (!IsAsciiDigit(c) && c != '-') letter = true;
    }
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return letter && host.size() <= 253;
}

bool IsPlainPort(std::string_view port) {
  if (port.empty() || port.size() > 5 || port.front() == '0') return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

// Path, query and fragment: printable ASCII, none of the bytes URL parsers treat differently.
bool IsPlainRest(std::string_view rest) {
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= ' ' || byte >= 0x7f) return false;
    if (std::string_view("\"<>\\^`{|}").find(c) != std::string_view::npos) return false;
    if (c == '%' &&
        (i + 2 >= rest.size() || !IsHexDigit(rest[i + 1]) || !IsHexDigit(rest[i + 2]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<std::string> PlainWebScheme(std::string_view url) {
  // Far below libcurl's own limit (8,000,000 bytes): a longer URL is left to the parser.
  constexpr std::size_t kMaxPlainUrlBytes = 64 * 1024;
  if (url.size() > kMaxPlainUrlBytes) return std::nullopt;
  std::string scheme;
  const std::string lower = AsciiLower(url.substr(0, 8));
  if (lower.starts_with("http://")) {
    scheme = "http";
  } else if (lower.starts_with("https://")) {
    scheme = "https";
  } else {
    return std::nullopt;
  }
  const std::string_view after = url.substr(scheme.size() + 3);
  const std::size_t end = after.find_first_of("/?#");
  const std::string_view authority = after.substr(0, end);
  const std::string_view rest = end == std::string_view::npos ? "" : after.substr(end);
  const std::size_t colon = authority.find(':');
  if (!IsPlainHost(authority.substr(0, colon))) return std::nullopt;
  if (colon != std::string_view::npos && !IsPlainPort(authority.substr(colon + 1))) {
    return std::nullopt;
  }
  if (!IsPlainRest(rest)) return std::nullopt;
  return scheme;
}

Result<std::string> ParseScheme(std::string_view url) {
  if (auto plain = PlainWebScheme(url)) return std::move(*plain);
  return PlatformParseScheme(url);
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
