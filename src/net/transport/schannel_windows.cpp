#include "net/transport/schannel_windows.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "common/win_text_windows.h"

namespace valdry::net::transport {
namespace {

Error SecurityError(std::string_view step, SECURITY_STATUS status) {
  return Error(fmt::format("{}: {}", step, win::ErrorText(static_cast<unsigned long>(status))));
}

constexpr ULONG kRequest = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT |
                           ISC_REQ_CONFIDENTIALITY | ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM |
                           ISC_REQ_EXTENDED_ERROR;

// Takes a token Schannel allocated.
std::string TakeToken(SecBuffer& token) {
  std::string bytes;
  if (token.pvBuffer != nullptr) {
    bytes.assign(static_cast<const char*>(token.pvBuffer), token.cbBuffer);
    FreeContextBuffer(token.pvBuffer);
    token.pvBuffer = nullptr;
  }
  return bytes;
}

bool IsAddress(const std::string& host) {
  return host.find_first_not_of("0123456789.") == std::string::npos ||
         host.find(':') != std::string::npos;
}

}  // namespace

SchannelSession::SchannelSession(std::string host)
    : host_(std::move(host)), wide_host_(win::Widen(host_)) {}

SchannelSession::~SchannelSession() {
  if (have_context_) DeleteSecurityContext(&context_);
  if (have_credentials_) FreeCredentialsHandle(&credentials_);
}

Result<std::string> SchannelSession::Start() {
  // The chain and the name are checked by VerifyServer once the handshake is done, before a
  // byte of ours is encrypted: Schannel is asked only for the handshake.
  SCHANNEL_CRED settings{};
  settings.dwVersion = SCHANNEL_CRED_VERSION;
  settings.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
  settings.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT;
  wchar_t package[] = UNISP_NAME_W;
  SECURITY_STATUS status =
      AcquireCredentialsHandleW(nullptr, package, SECPKG_CRED_OUTBOUND, nullptr, &settings, nullptr,
                                nullptr, &credentials_, nullptr);
  if (status != SEC_E_OK) {
    // A system that knows no TLS 1.3 may refuse the flag: TLS 1.2 alone then.
    settings.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
    status = AcquireCredentialsHandleW(nullptr, package, SECPKG_CRED_OUTBOUND, nullptr, &settings,
                                       nullptr, nullptr, &credentials_, nullptr);
  }
  if (status != SEC_E_OK) return SecurityError("credentials", status);
  have_credentials_ = true;
  std::string none;
  auto first = step(none, /*first=*/true);
  if (!first.ok()) return first.error();
  return std::move(first->send);
}

Result<SchannelSession::Step> SchannelSession::Continue(std::string& input) {
  return step(input, /*first=*/false);
}

Result<SchannelSession::Step> SchannelSession::step(std::string& input, bool first) {
  SecBuffer in[2] = {{static_cast<unsigned long>(input.size()), SECBUFFER_TOKEN, input.data()},
                     {0, SECBUFFER_EMPTY, nullptr}};
  SecBufferDesc in_desc{SECBUFFER_VERSION, 2, in};
  SecBuffer out[1] = {{0, SECBUFFER_TOKEN, nullptr}};
  SecBufferDesc out_desc{SECBUFFER_VERSION, 1, out};
  ULONG granted = 0;
  // The name goes out in the hello (SNI) unless it is an address, which SNI may not carry.
  wchar_t* target = first && !IsAddress(host_) ? wide_host_.data() : nullptr;
  const SECURITY_STATUS status = InitializeSecurityContextW(
      &credentials_, have_context_ ? &context_ : nullptr, target, kRequest, 0, 0,
      first ? nullptr : &in_desc, 0, &context_, &out_desc, &granted, nullptr);
  if (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED) have_context_ = true;
  Step result;
  result.send = TakeToken(out[0]);
  if (status == SEC_E_INCOMPLETE_MESSAGE) {
    if (input.size() >= kMaxTlsHandshake) return Error("the server's handshake is too large");
    return result;  // wait for more
  }
  if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED) {
    return SecurityError("negotiate", status);
  }
  if (first) return result;
  result.consumed = true;
  if (in[1].BufferType == SECBUFFER_EXTRA && in[1].cbBuffer > 0) {
    input.erase(0, input.size() - in[1].cbBuffer);
  } else {
    input.clear();
  }
  if (status == SEC_E_OK) {
    const SECURITY_STATUS sized =
        QueryContextAttributesW(&context_, SECPKG_ATTR_STREAM_SIZES, &sizes_);
    if (sized != SEC_E_OK) return SecurityError("stream sizes", sized);
    result.done = true;
  }
  return result;
}

Result<Cert> SchannelSession::ServerCertificate() {
  PCCERT_CONTEXT raw = nullptr;
  const SECURITY_STATUS status =
      QueryContextAttributesW(&context_, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &raw);
  if (status != SEC_E_OK || raw == nullptr) return SecurityError("server certificate", status);
  return Cert(raw);
}

Result<std::string> SchannelSession::Encrypt(std::string_view data) {
  std::string records;
  const std::size_t most = std::max<std::size_t>(sizes_.cbMaximumMessage, 1);
  std::string record;
  while (!data.empty()) {
    const std::size_t n = std::min(data.size(), most);
    record.resize(sizes_.cbHeader + n + sizes_.cbTrailer);
    std::memcpy(record.data() + sizes_.cbHeader, data.data(), n);
    SecBuffer buffers[4] = {
        {sizes_.cbHeader, SECBUFFER_STREAM_HEADER, record.data()},
        {static_cast<unsigned long>(n), SECBUFFER_DATA, record.data() + sizes_.cbHeader},
        {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER, record.data() + sizes_.cbHeader + n},
        {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
    const SECURITY_STATUS status = EncryptMessage(&context_, 0, &desc, 0);
    if (status != SEC_E_OK) return SecurityError("encrypt", status);
    records.append(record.data(), buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer);
    data.remove_prefix(n);
  }
  return records;
}

Result<SchannelSession::Decrypted> SchannelSession::Decrypt(std::string& input) {
  Decrypted result;
  while (!input.empty()) {
    SecBuffer buffers[4] = {
        {static_cast<unsigned long>(input.size()), SECBUFFER_DATA, input.data()},
        {0, SECBUFFER_EMPTY, nullptr},
        {0, SECBUFFER_EMPTY, nullptr},
        {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
    const SECURITY_STATUS status = DecryptMessage(&context_, &desc, 0, nullptr);
    if (status == SEC_E_INCOMPLETE_MESSAGE) {
      if (input.size() >= kMaxTlsRecord) return Error("a TLS record is too large");
      return result;
    }
    if (status == SEC_I_CONTEXT_EXPIRED) {
      result.closed = true;
      input.clear();
      return result;
    }
    if (status != SEC_E_OK && status != SEC_I_RENEGOTIATE) {
      return SecurityError("decrypt", status);
    }
    std::string extra;
    for (const SecBuffer& buffer : buffers) {
      if (buffer.BufferType == SECBUFFER_DATA && buffer.cbBuffer > 0) {
        result.plain.append(static_cast<const char*>(buffer.pvBuffer), buffer.cbBuffer);
      } else if (buffer.BufferType == SECBUFFER_EXTRA && buffer.cbBuffer > 0) {
        extra.assign(input.data() + input.size() - buffer.cbBuffer, buffer.cbBuffer);
      }
    }
    input = std::move(extra);
    if (status == SEC_I_RENEGOTIATE) {
      // Handshake messages after the handshake (TLS 1.3's session tickets, a key update):
      // Schannel takes them through the handshake call and may have an answer.
      auto renewed = step(input, /*first=*/false);
      if (!renewed.ok()) return renewed.error();
      result.send += renewed->send;
    }
  }
  return result;
}

}  // namespace valdry::net::transport
