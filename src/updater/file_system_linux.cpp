// The replacement's file-system calls on Linux (POSIX calls, errors in the form
// "<call> <path>: <reason>"). The new file is written through common/file.h.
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

class PosixFileSystem final : public FileSystem {
 public:
  Result<std::unique_ptr<FileWriter>> Create(const std::filesystem::path& path,
                                             unsigned mode) override {
    auto file = file::File::Open(PathText(path), file::Create::kTruncate, static_cast<int>(mode));
    if (!file.ok()) return file.error();
    // An existing file keeps its old bits through the truncation; the new executable needs
    // `mode`.
    if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) {
      return SystemError("chmod", path, errno);
    }
    return NewFileWriter(std::move(*file));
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
