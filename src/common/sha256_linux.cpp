// SHA-256 through OpenSSL EVP, the library the Linux program already links for TLS.
#include <openssl/evp.h>

#include "common/sha256.h"

namespace valdry {

Result<std::vector<unsigned char>> Sha256(std::string_view bytes) {
  std::vector<unsigned char> digest(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    return Error("sha256: digest failed");
  }
  digest.resize(length);
  return digest;
}

}  // namespace valdry
