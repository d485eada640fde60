/*
 * Keeps each descriptor with a single File: a move leaves -1 behind, which the destructor skips.
 */
#include "common/file.h"

#include <utility>

namespace valdry::file {

File::File(File&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

File& File::operator=(File&& other) noexcept {
  // Without this test, a self-move would close its own descriptor.
  if (this != &other) {
    if (fd_ >= 0) CloseQuietly(fd_);
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) CloseQuietly(fd_);
}

}  // namespace valdry::file
