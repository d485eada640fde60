// The server certificate check that every TLS connection of the Windows program makes (the
// HTTPS client's, the broker's TLS and WebSocket links): the chain must end at a root of the
// system, or at one of the extra trust anchors of VALDRY_CA_FILE byte for byte, and the TLS
// server policy with the host name must hold. Verification is never switched off; the
// anchors only add roots. Windows builds only.
// Threads: any; each call is independent.
#pragma once

#include <windows.h>
// windows.h first: wincrypt.h uses its types.
#include <wincrypt.h>

#include <memory>
#include <string>

#include "common/error.h"

namespace valdry::net::transport {

struct CertDeleter {
  void operator()(PCCERT_CONTEXT cert) const { CertFreeCertificateContext(cert); }
};
using Cert = std::unique_ptr<const CERT_CONTEXT, CertDeleter>;

struct StoreDeleter {
  void operator()(HCERTSTORE store) const { CertCloseStore(store, 0); }
};
using CertStore = std::unique_ptr<void, StoreDeleter>;

// The certificates of the PEM file at `path` (UTF-8), in a memory store; an error when the
// file cannot be read or holds no certificate.
Result<CertStore> LoadAnchors(const std::string& path);

// Checks the server certificate `cert` (its chain reachable through the certificate's store)
// for `host` (a name, or an address without brackets) against the system roots plus
// `anchors` (null: the system roots only).
Result<void> VerifyServer(HCERTSTORE anchors, PCCERT_CONTEXT cert, const std::wstring& host);

}  // namespace valdry::net::transport
