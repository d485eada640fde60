/*
 * Decides whether a TLS server's certificate is acceptable, using the Windows certificate
 * functions. LoadAnchors() reads PEM certificates into a store in memory; VerifyServer() takes a
 * store handle, or null for none, and lets Windows build the chain with it. A chain that Windows
 * finds valid passes that stage, as does one whose sole error is an untrusted root found in the
 * store. Either way the TLS server policy must then accept it too.
 */
#include "net/transport/cert_check_windows.h"
// winhttp.h after windows.h: SECURITY_FLAG_IGNORE_UNKNOWN_CA of the TLS policy.
#include <winhttp.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/text.h"
#include "common/win_text_windows.h"

namespace valdry::net::transport {
namespace {

// Frees the chain on every return path of VerifyServer(). Elements and certificates reached
// through the chain belong to it and must not be used afterwards.
struct ChainDeleter {
  void operator()(PCCERT_CHAIN_CONTEXT chain) const { CertFreeCertificateChain(chain); }
};
using Chain = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainDeleter>;

// Compares whole encoded certificates, so another certificate with the same subject or key is no
// anchor. Without a store nothing is.
bool IsAnchor(HCERTSTORE anchors, PCCERT_CONTEXT cert) {
  if (anchors == nullptr) return false;
  PCCERT_CONTEXT candidate = nullptr;
  // Each call frees the context passed in, so a loop that runs to its end leaves nothing to
  // release.
  while ((candidate = CertEnumCertificatesInStore(anchors, candidate)) != nullptr) {
    if (candidate->cbCertEncoded == cert->cbCertEncoded &&
        std::equal(cert->pbCertEncoded, cert->pbCertEncoded + cert->cbCertEncoded,
                   candidate->pbCertEncoded)) {
      // Leaving early skips the enumeration call that would have freed this context.
      CertFreeCertificateContext(candidate);
      return true;
    }
  }
  return false;
}

// The policy's verdict in words: not every system (wine) has texts for these codes.
std::string PolicyErrorText(DWORD code, const std::wstring& host) {
  switch (code) {
    // The CERT_E_* constants are signed HRESULTs, while the code is an unsigned DWORD; hence the
    // casts.
    case static_cast<DWORD>(CERT_E_CN_NO_MATCH):
      return fmt::format("the certificate is not for {}", win::Narrow(host));
    case static_cast<DWORD>(CERT_E_EXPIRED):
      return "the certificate has expired or is not yet valid";
    case static_cast<DWORD>(CERT_E_UNTRUSTEDROOT):
      return "the certificate's root is not trusted";
    case static_cast<DWORD>(CERT_E_WRONG_USAGE):
      return "the certificate is not for TLS servers";
    case static_cast<DWORD>(CERT_E_REVOKED):
      return "the certificate was revoked";
    default:
      return win::ErrorText(code);
  }
}

}  // namespace

Result<CertStore> LoadAnchors(const std::string& path) {
  // Going through u8string makes the path be read as UTF-8, not in the system's ANSI code page.
  std::ifstream in(std::filesystem::path(std::u8string(path.begin(), path.end())),
                   std::ios::binary);
  if (!in) return Error(fmt::format("read trust anchors {}: cannot open", Quote(path)));
  std::stringstream text;
  text << in.rdbuf();
  CertStore store(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
  if (!store) return Error("read trust anchors: cannot create a certificate store");
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  const std::string pem = text.str();
  std::size_t count = 0;
  for (std::size_t at = pem.find(kBegin); at != std::string::npos; at = pem.find(kBegin, at)) {
    const std::size_t end = pem.find(kEnd, at);
    // A BEGIN line without an END after it stops the search; certificates found before it are
    // kept.
    if (end == std::string::npos) break;
    const std::string block = pem.substr(at, end + kEnd.size() - at);
    // Moved past the block before decoding, so that `continue` goes on to the next block instead
    // of finding this one again.
    at = end + kEnd.size();
    DWORD size = 0;
    // The first call, without a buffer, only asks for the decoded size; the second one decodes. A
    // block that fails either call is skipped.
    if (!CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()),
                              CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr)) {
      continue;
    }
    std::vector<BYTE> der(size);
    if (!CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()),
                              CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr)) {
      continue;
    }
    if (CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING, der.data(), size,
                                         CERT_STORE_ADD_ALWAYS, nullptr)) {
      ++count;
    }
  }
  // A file that yields no certificate is an error, so the caller never gets an empty store in
  // place of the anchors it asked for.
  if (count == 0) {
    return Error(fmt::format("read trust anchors {}: no certificate in the file", Quote(path)));
  }
  return store;
}

// The chain is built with the anchors as an additional store rather than as an exclusive
// root: wine refuses an engine with hExclusiveRoot (docs/notes/wine.md), and a chain that ends
// at a system root must pass as it does without anchors.
Result<void> VerifyServer(HCERTSTORE anchors, PCCERT_CONTEXT cert, const std::wstring& host) {
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof(para);
  PCCERT_CHAIN_CONTEXT raw_chain = nullptr;
  // Success only means that a chain was built; whether it is trusted stands in its TrustStatus.
  if (!CertGetCertificateChain(nullptr, cert, nullptr, anchors, &para, 0, nullptr, &raw_chain)) {
    return Error(fmt::format("certificate chain: {}", win::ErrorText(GetLastError())));
  }
  Chain chain(raw_chain);
  const DWORD status = chain->TrustStatus.dwErrorStatus;
  if (status != CERT_TRUST_NO_ERROR) {
    const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
    // The elements run from the server's certificate up to the root, so the last one is the root
    // whenever the chain is complete.
    const PCCERT_CONTEXT root = simple->rgpElement[simple->cElement - 1]->pCertContext;
    // The status is a set of bits, so the exact comparison forgives an untrusted root (0x20) only
    // when it is the sole error. Combined with an expired certificate (0x1) it is 0x21 and
    // refused, even if the root is an anchor.
    if (status != CERT_TRUST_IS_UNTRUSTED_ROOT || !IsAnchor(anchors, root)) {
      return Error(fmt::format("server certificate not trusted (chain status 0x{:x})", status));
    }
  }
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof(ssl);
  ssl.dwAuthType = AUTHTYPE_SERVER;
  // The root was checked above; the policy still checks the name, the dates and the usage.
  ssl.fdwChecks = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
  // The structure wants a non-const pointer. It points into `host`, which must stay alive until
  // the policy call returns.
  ssl.pwszServerName = const_cast<wchar_t*>(host.c_str());
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof(policy);
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS verdict{};
  verdict.cbSize = sizeof(verdict);
  // The return value only says whether the check could be run; the verdict is in dwError, so both
  // must be tested.
  if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &verdict)) {
    return Error(fmt::format("certificate policy: {}", win::ErrorText(GetLastError())));
  }
  if (verdict.dwError != 0) {
    return Error(
        fmt::format("server certificate refused: {}", PolicyErrorText(verdict.dwError, host)));
  }
  return Ok();
}

}  // namespace valdry::net::transport
