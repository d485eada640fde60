// The replacement's file-system calls on Windows (wide-character Win32 calls; the running
// executable may be renamed but not deleted, so its old image is hidden instead). The new file
// is written through common/file.h.
#include <windows.h>

#include <memory>
#include <string>

#include "common/win_text_windows.h"
#include "updater/replace.h"

namespace valdry::updater {
namespace {

Error SystemError(std::string_view call, const std::filesystem::path& path) {
  const DWORD code = GetLastError();
  return Error(std::string(call) + " " + PathText(path) + ": " + win::ErrorText(code));
}

class WindowsFileSystem final : public FileSystem {
 public:
  Result<std::unique_ptr<FileWriter>> Create(const std::filesystem::path& path,
                                             unsigned mode) override {
    auto file = file::File::Open(PathText(path), file::Create::kTruncate, static_cast<int>(mode));
    if (!file.ok()) return file.error();
    return NewFileWriter(std::move(*file));
  }

  Result<void> Remove(const std::filesystem::path& path) override {
    if (!DeleteFileW(path.c_str())) return SystemError("remove", path);
    return Ok();
  }

  Result<void> Rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) {
      const DWORD code = GetLastError();
      return Error("rename " + PathText(from) + " " + PathText(to) + ": " + win::ErrorText(code));
    }
    return Ok();
  }

  Result<void> Hide(const std::filesystem::path& path) override {
    if (!SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_HIDDEN)) {
      return SystemError("hide", path);
    }
    return Ok();
  }
};

}  // namespace

FileSystem& NativeFileSystem() {
  static WindowsFileSystem fs;
  return fs;
}

}  // namespace valdry::updater
