// SHA-256 through CNG (BCrypt), part of every Windows since Vista: no crypto library to carry.
#include <windows.h>
// windows.h first: bcrypt.h uses its types.
#include <bcrypt.h>

#include <algorithm>

#include <fmt/format.h>

#include "common/sha256.h"

namespace valdry {
namespace {

Error CngError(std::string_view step, NTSTATUS status) {
  return Error(
      fmt::format("sha256: {}: status 0x{:08x}", step, static_cast<unsigned long>(status)));
}

}  // namespace

Result<std::vector<unsigned char>> Sha256(std::string_view bytes) {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  if (NTSTATUS st = BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
      !BCRYPT_SUCCESS(st)) {
    return CngError("open algorithm", st);
  }
  std::vector<unsigned char> digest(32);
  // BCryptHash takes a ULONG length: feed a large input in pieces through a hash object.
  BCRYPT_HASH_HANDLE hash = nullptr;
  NTSTATUS st = BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0);
  std::string_view left = bytes;
  while (BCRYPT_SUCCESS(st) && !left.empty()) {
    const auto piece = static_cast<ULONG>(std::min<std::size_t>(left.size(), 1u << 30));
    st = BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(left.data())), piece, 0);
    left.remove_prefix(piece);
  }
  if (BCRYPT_SUCCESS(st)) {
    st = BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0);
  }
  if (hash != nullptr) BCryptDestroyHash(hash);
  BCryptCloseAlgorithmProvider(algorithm, 0);
  if (!BCRYPT_SUCCESS(st)) return CngError("hash", st);
  return digest;
}

struct Sha256Stream::State {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~State() {
    if (hash != nullptr) BCryptDestroyHash(hash);
    if (algorithm != nullptr) BCryptCloseAlgorithmProvider(algorithm, 0);
  }
};

Sha256Stream::Sha256Stream() : state_(std::make_unique<State>()) {
  NTSTATUS st =
      BCryptOpenAlgorithmProvider(&state_->algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
  if (!BCRYPT_SUCCESS(st)) {
    state_->algorithm = nullptr;
    failed_ = CngError("open algorithm", st);
    return;
  }
  st = BCryptCreateHash(state_->algorithm, &state_->hash, nullptr, 0, nullptr, 0, 0);
  if (!BCRYPT_SUCCESS(st)) {
    state_->hash = nullptr;
    failed_ = CngError("hash", st);
  }
}

Sha256Stream::~Sha256Stream() = default;

Result<void> Sha256Stream::Add(std::string_view bytes) {
  if (failed_) return *failed_;
  // BCryptHashData takes a ULONG length: a large piece goes in parts.
  while (!bytes.empty()) {
    const auto piece = static_cast<ULONG>(std::min<std::size_t>(bytes.size(), 1u << 30));
    const NTSTATUS st = BCryptHashData(
        state_->hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())), piece, 0);
    if (!BCRYPT_SUCCESS(st)) {
      failed_ = CngError("hash", st);
      return *failed_;
    }
    bytes.remove_prefix(piece);
  }
  return Ok();
}

Result<std::vector<unsigned char>> Sha256Stream::Finish() {
  if (failed_) return *failed_;
  std::vector<unsigned char> digest(32);
  const NTSTATUS st =
      BCryptFinishHash(state_->hash, digest.data(), static_cast<ULONG>(digest.size()), 0);
  // The hash object is spent either way: a second Finish is refused.
  failed_ = BCRYPT_SUCCESS(st) ? Error("sha256: digest already finished") : CngError("hash", st);
  if (!BCRYPT_SUCCESS(st)) return *failed_;
  return digest;
}

}  // namespace valdry
