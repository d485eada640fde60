// Signatures through OpenSSL's EVP interface (already linked for TLS).
#include <memory>
#include <string>

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "common/signature.h"

namespace valdry {
namespace {

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct ContextDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// The BIO reads straight from the memory of `pem` without copying it, which is enough because it
// is gone when this function returns.
Result<std::unique_ptr<EVP_PKEY, KeyDeleter>> ReadP256Key(std::string_view pem) {
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  std::unique_ptr<EVP_PKEY, KeyDeleter> key(
      bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  // OpenSSL's error queue belongs to the thread: entries left by a failed parse could be taken for
  // the failure of a later TLS call on the same thread.
  ERR_clear_error();
  if (!key) return Error("public key: not a PEM public key");
  char group[64] = {};
  std::size_t length = 0;
  // The key type is tested first, so an RSA key is turned away before its group name is asked for.
  // "prime256v1" is OpenSSL's name for P-256.
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC ||
      EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                     &length) != 1 ||
      std::string_view(group, length) != "prime256v1") {
    ERR_clear_error();
    return Error("public key: not an ECDSA P-256 key");
  }
  return key;
}

}  // namespace

Result<void> VerifySignature(std::string_view message, std::string_view der_signature,
                             std::string_view pem_public_key) {
  auto key = ReadP256Key(pem_public_key);
  if (!key.ok()) return key.error();
  // The exact DER of two integers, nothing after it: a signature of another form is refused
  // as such, not counted as one that does not match.
  const auto* der = reinterpret_cast<const unsigned char*>(der_signature.data());
  // d2i_ECDSA_SIG moves `der` past what it consumed, so it equals the end only when nothing
  // follows: a 70-byte signature with one extra byte leaves it one short. The parsed object serves
  // this test alone; the check below takes the original bytes.
  ECDSA_SIG* parsed = d2i_ECDSA_SIG(nullptr, &der, static_cast<long>(der_signature.size()));
  const bool whole = parsed != nullptr && der == reinterpret_cast<const unsigned char*>(
                                                     der_signature.data() + der_signature.size());
  ECDSA_SIG_free(parsed);
  if (!whole) {
    ERR_clear_error();
    return Error("signature: not a DER ECDSA signature");
  }
  std::unique_ptr<EVP_MD_CTX, ContextDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key->get()) != 1) {
    ERR_clear_error();
    return Error("signature: cannot set up the check");
  }
  // The context hashes the message itself, so it is passed whole and not as a digest. Only 1 means
  // a match; 0 and negative results are both reported as a mismatch.
  const int verdict = EVP_DigestVerify(
      ctx.get(), reinterpret_cast<const unsigned char*>(der_signature.data()), der_signature.size(),
      reinterpret_cast<const unsigned char*>(message.data()), message.size());
  ERR_clear_error();
  if (verdict == 1) return Ok();
  return Error("signature does not match", std::string(kErrSignatureMismatch));
}

}  // namespace valdry
