// The replacement's file-system calls on Linux (POSIX calls, errors in the form
// "<call> <path>: <reason>").
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "updater/replace.h"

namespace valdry::updater {
namespace {

Error SystemError(std::string_view call, const std::filesystem::path& path, int error) {
  return Error(std::string(call) + " " + PathText(path) + ": " + std::strerror(error));
}

// A file written through its descriptor; closed by Finish or, unfinished, by the destructor.
class PosixFileWriter final : public FileWriter {
 public:
  PosixFileWriter(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  ~PosixFileWriter() override {
    if (fd_ >= 0) ::close(fd_);
  }
  PosixFileWriter(const PosixFileWriter&) = delete;
  PosixFileWriter& operator=(const PosixFileWriter&) = delete;

  Result<void> Write(std::string_view bytes) override {
    if (fd_ < 0) return Error("write " + PathText(path_) + ": file closed");
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return SystemError("write", path_, errno);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return Ok();
  }

  Result<void> Finish() override {
    if (fd_ < 0) return Error("sync " + PathText(path_) + ": file closed");
    // On disk before it is renamed over the executable, so that a crash leaves a whole file.
    Result<void> result;
    if (::fsync(fd_) != 0) result = SystemError("sync", path_, errno);
    if (::close(fd_) != 0 && result.ok()) result = SystemError("close", path_, errno);
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
  const std::filesystem::path path_;
};

class PosixFileSystem final : public FileSystem {
 public:
  Result<std::unique_ptr<FileWriter>> Create(const std::filesystem::path& path,
                                             unsigned mode) override {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return SystemError("open", path, errno);
    auto file = std::make_unique<PosixFileWriter>(fd, path);
    // An existing file keeps its old bits through O_TRUNC; the new executable needs `mode`.
    if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return SystemError("chmod", path, errno);
    return std::unique_ptr<FileWriter>(std::move(file));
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
};

}  // namespace

FileSystem& NativeFileSystem() {
  static PosixFileSystem fs;
  return fs;
}

}  // namespace valdry::updater
