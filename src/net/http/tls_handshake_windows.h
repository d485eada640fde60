// A TLS handshake of our own (Schannel over a plain socket) that only fetches the certificate a
// server presents, so that the HTTP client can check it against extra trust anchors before
// WinHTTP sends that server anything: WinHTTP, told to accept an unknown root, has the request
// line on the wire before its status callback could refuse the certificate. Nothing but the
// handshake is sent. Windows builds only.
// Threads: any; each call is independent.
#pragma once

#include <windows.h>
// windows.h first: wincrypt.h uses its types.
#include <wincrypt.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "net/http/client.h"
#include "net/transport/cert_check_windows.h"
#include "net/transport/proxy.h"

namespace valdry::net::http::tls {

using Cert = transport::Cert;

// Connects to `host`:`port` (a name or an address; an IPv6 address without brackets), through
// a CONNECT tunnel of `proxy` when given (the proxy the request itself will take), makes a
// TLS handshake (SchannelSession, as the broker's TLS link does) with `host` as the server name and
// returns the server's certificate, the rest of its chain reachable through the certificate's
// store. The connection is closed on return. Opening the connection and the whole handshake are
// bounded by `limits.connect`, each wait for data by `limits.stall`; the Context's end stops it
// within a fraction of a second.
Result<Cert> ServerCertificate(const Context& ctx, const std::string& host, std::uint16_t port,
                               const std::optional<transport::ProxyServer>& proxy,
                               const TransferLimits& limits);

}  // namespace valdry::net::http::tls
