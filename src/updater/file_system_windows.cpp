// The replacement's file-system calls on Windows (wide-character Win32 calls; the running
// executable may be renamed but not deleted, so its old image is hidden instead).
#include <windows.h>

#include <algorithm>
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
  Result<void> WriteFile(const std::filesystem::path& path, std::string_view bytes,
                         unsigned) override {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return SystemError("open", path);
    Result<void> result;
    while (result.ok() && !bytes.empty()) {
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
      DWORD written = 0;
      if (!::WriteFile(file, bytes.data(), chunk, &written, nullptr)) {
        result = SystemError("write", path);
      } else {
        bytes.remove_prefix(written);
      }
    }
    if (result.ok() && !FlushFileBuffers(file)) result = SystemError("sync", path);
    CloseHandle(file);
    return result;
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
