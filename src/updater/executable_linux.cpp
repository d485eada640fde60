/*
 * Resolves the /proc/self/exe link once and keeps the outcome, an error included, for later calls.
 */
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "updater/executable.h"

namespace valdry::updater {
namespace {

Result<std::filesystem::path> ReadExecutableLink() {
  std::string buffer(256, '\0');
  while (true) {
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return Error(std::string("readlink /proc/self/exe: ") + std::strerror(errno));
    // readlink cuts a long path without an error, so a full buffer may hold only a part: 256 bytes
    // returned into 256 lead to another try with 512.
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return std::filesystem::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace

Result<std::filesystem::path> ExecutablePath() {
  static const Result<std::filesystem::path> path = ReadExecutableLink();
  return path;
}

}  // namespace valdry::updater
