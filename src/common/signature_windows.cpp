// Signatures through CNG (BCrypt) and CryptoAPI's decoders, part of every Windows: the PEM
// key's SubjectPublicKeyInfo and the DER signature are decoded by crypt32, the check is
// BCryptVerifySignature over the SHA-256 digest.
#include <windows.h>
// windows.h first: bcrypt.h and wincrypt.h use its types.
#include <bcrypt.h>
#include <wincrypt.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/sha256.h"
#include "common/signature.h"

namespace valdry {
namespace {

constexpr std::size_t kCoordinateBytes = 32;  // P-256

struct LocalDeleter {
  void operator()(void* memory) const { LocalFree(memory); }
};

struct KeyDeleter {
  void operator()(BCRYPT_KEY_HANDLE key) const { BCryptDestroyKey(key); }
};
using Key = std::unique_ptr<void, KeyDeleter>;

// The DER bytes of a PEM text (the base64 between its BEGIN and END lines).
Result<std::vector<BYTE>> PemBody(std::string_view pem) {
  DWORD size = 0;
  if (!CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                            nullptr, &size, nullptr, nullptr) ||
      size == 0) {
    return Error("public key: not a PEM public key");
  }
  std::vector<BYTE> der(size);
  if (!CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                            der.data(), &size, nullptr, nullptr)) {
    return Error("public key: not a PEM public key");
  }
  der.resize(size);
  return der;
}

Result<Key> ReadP256Key(std::string_view pem) {
  auto der = PemBody(pem);
  if (!der.ok()) return der.error();
  CERT_PUBLIC_KEY_INFO* info = nullptr;
  DWORD size = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, der->data(),
                           static_cast<DWORD>(der->size()), CRYPT_DECODE_ALLOC_FLAG, nullptr, &info,
                           &size)) {
    return Error("public key: not a PEM public key");
  }
  std::unique_ptr<CERT_PUBLIC_KEY_INFO, LocalDeleter> owned(info);
  // An EC key whose parameters name the curve P-256 (the DER of OID 1.2.840.10045.3.1.7).
  static constexpr BYTE kP256[] = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
  const CRYPT_OBJID_BLOB& curve = info->Algorithm.Parameters;
  if (std::string_view(info->Algorithm.pszObjId) != szOID_ECC_PUBLIC_KEY ||
      curve.cbData != sizeof kP256 || !std::equal(kP256, kP256 + sizeof kP256, curve.pbData)) {
    return Error("public key: not an ECDSA P-256 key");
  }
  BCRYPT_KEY_HANDLE key = nullptr;
  if (!CryptImportPublicKeyInfoEx2(X509_ASN_ENCODING, info, 0, nullptr, &key)) {
    return Error("public key: not an ECDSA P-256 key");
  }
  return Key(key);
}

// CNG's form of a signature: r and s, each 32 bytes big-endian, one after the other. crypt32
// decodes the DER into little-endian integers of their own length.
Result<std::vector<UCHAR>> RawSignature(std::string_view der) {
  // One DER SEQUENCE and nothing after it (crypt32 would ignore trailing bytes). A P-256
  // signature is at most 72 bytes, so its length always takes the short form.
  if (der.size() < 2 || der[0] != 0x30 || static_cast<unsigned char>(der[1]) >= 0x80 ||
      der.size() != std::size_t{2} + static_cast<unsigned char>(der[1])) {
    return Error("signature: not a DER ECDSA signature");
  }
  CERT_ECC_SIGNATURE* decoded = nullptr;
  DWORD size = 0;
  if (!CryptDecodeObjectEx(
          X509_ASN_ENCODING, X509_ECC_SIGNATURE, reinterpret_cast<const BYTE*>(der.data()),
          static_cast<DWORD>(der.size()), CRYPT_DECODE_ALLOC_FLAG, nullptr, &decoded, &size)) {
    return Error("signature: not a DER ECDSA signature");
  }
  std::unique_ptr<CERT_ECC_SIGNATURE, LocalDeleter> owned(decoded);
  std::vector<UCHAR> raw(2 * kCoordinateBytes, 0);
  for (int i = 0; i < 2; ++i) {
    const CRYPT_UINT_BLOB& value = i == 0 ? decoded->r : decoded->s;
    // Little-endian: leading zero bytes of the big-endian form are at the end.
    DWORD length = value.cbData;
    while (length > 0 && value.pbData[length - 1] == 0) --length;
    if (length > kCoordinateBytes) return Error("signature: not a P-256 signature");
    for (DWORD byte = 0; byte < length; ++byte) {
      raw[(i + 1) * kCoordinateBytes - 1 - byte] = value.pbData[byte];
    }
  }
  return raw;
}

}  // namespace

Result<void> VerifySignature(std::string_view message, std::string_view der_signature,
                             std::string_view pem_public_key) {
  auto key = ReadP256Key(pem_public_key);
  if (!key.ok()) return key.error();
  auto raw = RawSignature(der_signature);
  if (!raw.ok()) return raw.error();
  auto digest = Sha256(message);
  if (!digest.ok()) return digest.error();
  const NTSTATUS verdict =
      BCryptVerifySignature(key->get(), nullptr, digest->data(), static_cast<ULONG>(digest->size()),
                            raw->data(), static_cast<ULONG>(raw->size()), 0);
  if (BCRYPT_SUCCESS(verdict)) return Ok();
  return Error("signature does not match", std::string(kErrSignatureMismatch));
}

}  // namespace valdry
