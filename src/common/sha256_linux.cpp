// SHA-256 through OpenSSL EVP, the library the Linux program already links for TLS.
#include <openssl/evp.h>

#include "common/sha256.h"

namespace valdry {

Result<std::vector<unsigned char>> Sha256(std::string_view bytes) {
  // Sized for the longest digest OpenSSL can produce, then cut to the length it reports, 32 bytes
  // for SHA-256.
  std::vector<unsigned char> digest(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    return Error("sha256: digest failed");
  }
  digest.resize(length);
  return digest;
}

// Owns the context; EVP_MD_CTX_free accepts null, so a failed allocation needs no special case
// here.
struct Sha256Stream::State {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(md); }
};

Sha256Stream::Sha256Stream() : state_(std::make_unique<State>()) {
  // A constructor has no result to return, so a failure is stored in failed_, which Add and Finish
  // test before they touch the context.
  if (state_->md == nullptr || EVP_DigestInit_ex(state_->md, EVP_sha256(), nullptr) != 1) {
    failed_ = Error("sha256: digest init failed");
  }
}

// Defaulted here rather than in the header because unique_ptr can delete State only where the type
// is complete.
Sha256Stream::~Sha256Stream() = default;

Result<void> Sha256Stream::Add(std::string_view bytes) {
  if (failed_) return *failed_;
  if (EVP_DigestUpdate(state_->md, bytes.data(), bytes.size()) != 1) {
    failed_ = Error("sha256: digest failed");
    return *failed_;
  }
  return Ok();
}

Result<std::vector<unsigned char>> Sha256Stream::Finish() {
  if (failed_) return *failed_;
  std::vector<unsigned char> digest(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(state_->md, digest.data(), &length) != 1) {
    failed_ = Error("sha256: digest failed");
    return *failed_;
  }
  // The context is spent: a second Finish is refused instead of hashing nothing.
  failed_ = Error("sha256: digest already finished");
  digest.resize(length);
  return digest;
}

}  // namespace valdry
