// The replacement's file-system calls on Linux (POSIX calls, errors in the form
// "<call> <path>: <reason>").
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "updater/replace.h"

namespace valdry::updater {
namespace {

Error SystemError(std::string_view call, const std::filesystem::path& path, int error) {
  return Error(std::string(call) + " " + PathText(path) + ": " + std::strerror(error));
}

class PosixFileSystem final : public FileSystem {
 public:
  Result<void> WriteFile(const std::filesystem::path& path, std::string_view bytes,
                         unsigned mode) override {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return SystemError("open", path, errno);
    auto result = writeAll(fd, path, bytes, mode);
    if (::close(fd) != 0 && result.ok()) result = SystemError("close", path, errno);
    return result;
  }

  Result<void> Remove(const std::filesystem::path& path) override {
    if (::unlink(path.c_str()) != 0) return SystemError("remove", path, errno);
    return Ok();
  }

  Result<void> Rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      return Error("rename " + PathText(from) + " " + PathText(to) + ": " + std::strerror(errno));
    }
    return Ok();
  }

  Result<void> Hide(const std::filesystem::path&) override { return Ok(); }

 private:
  static Result<void> writeAll(int fd, const std::filesystem::path& path, std::string_view bytes,
                               unsigned mode) {
    // An existing file keeps its old bits through O_TRUNC; the new executable needs `mode`.
    if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return SystemError("chmod", path, errno);
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return SystemError("write", path, errno);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    // On disk before it is renamed over the executable, so that a crash leaves a whole file.
    if (::fsync(fd) != 0) return SystemError("sync", path, errno);
    return Ok();
  }
};

}  // namespace

FileSystem& NativeFileSystem() {
  static PosixFileSystem fs;
  return fs;
}

}  // namespace valdry::updater
