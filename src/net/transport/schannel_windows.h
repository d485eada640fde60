// A TLS client session of Schannel that does no I/O of its own: the caller feeds it the
// bytes that came from the server and sends the bytes it produces, over whatever carries them
// (a socket, an HTTP proxy's tunnel). TLS 1.2 or newer, the server's name sent (SNI); the
// server's certificate is only fetched here, its check is VerifyServer's
// (cert_check_windows.h). Windows builds only.
// Threads: one at a time (the owner's).
#pragma once

#include <winsock2.h>
// winsock2.h before windows.h (Asio's rule, for the files that include both).
#include <windows.h>
#define SECURITY_WIN32
#include <schannel.h>
#include <security.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"
#include "net/transport/cert_check_windows.h"

namespace valdry::net::transport {

// The largest TLS record: 16 KiB of data plus what encryption adds, and its header.
inline constexpr std::size_t kMaxTlsRecord = 16 * 1024 + 2048 + 5;
// The most handshake bytes held at once (a server's certificate chain can span records).
inline constexpr std::size_t kMaxTlsHandshake = 256 * 1024;

class SchannelSession {
 public:
  // `host`: the server's name (sent unless it is an address) and the one in its certificate.
  explicit SchannelSession(std::string host);
  ~SchannelSession();
  SchannelSession(const SchannelSession&) = delete;
  SchannelSession& operator=(const SchannelSession&) = delete;

  // The client hello, to be sent first.
  Result<std::string> Start();

  struct Step {
    std::string send;   // bytes for the server, possibly none
    bool done = false;  // the handshake is complete
    // Bytes were taken from `input`; what is left may already be the next message.
    bool consumed = false;
  };
  // Takes the server's handshake bytes from the front of `input` (what is left is kept there:
  // an incomplete message, or application data after the handshake).
  Result<Step> Continue(std::string& input);

  // The certificate the server presented, its chain reachable through its store.
  Result<Cert> ServerCertificate();

  // Encrypts `data` into records.
  Result<std::string> Encrypt(std::string_view data);

  struct Decrypted {
    std::string plain;    // the data of the records taken
    std::string send;     // bytes Schannel has for the server (a renewed handshake)
    bool closed = false;  // the server ended the session (close_notify)
  };
  // Decrypts the complete records at the front of `input`, leaving an incomplete one there.
  Result<Decrypted> Decrypt(std::string& input);

 private:
  Result<Step> step(std::string& input, bool first);

  std::string host_;
  std::wstring wide_host_;
  CredHandle credentials_{};
  bool have_credentials_ = false;
  CtxtHandle context_{};
  bool have_context_ = false;
  SecPkgContext_StreamSizes sizes_{};
};

}  // namespace valdry::net::transport
