// Detached ECDSA P-256 signatures over SHA-256, in the form `openssl dgst -sha256 -sign
// key.pem` writes them (DER), checked against public keys in PEM ("BEGIN PUBLIC KEY"):
// OpenSSL on Linux, CNG on Windows. The update manifest is signed this way.
// Threads: any.
#pragma once

#include <string_view>

#include "common/error.h"

namespace valdry {

// Error kind of a signature that is well formed but was not made over these bytes with the
// key's private half.
inline constexpr std::string_view kErrSignatureMismatch = "signature mismatch";

// Ok when `der_signature` is `pem_public_key`'s signature of `message`. A key that is not a
// P-256 public key, or a signature that is not DER, is an error of its own.
Result<void> VerifySignature(std::string_view message, std::string_view der_signature,
                             std::string_view pem_public_key);

}  // namespace valdry
