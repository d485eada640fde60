// The replacement's file-system calls on Windows (wide-character Win32 calls; the running
// executable may be renamed but not deleted, so its old image is hidden instead).
#include <windows.h>

#include <algorithm>
#include <string>

#include "updater/replace.h"

namespace valdry::updater {
namespace {

std::string SystemMessage(DWORD code) {
  char* buffer = nullptr;
  const DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<char*>(&buffer), 0, nullptr);
  std::string text = length > 0 ? std::string(buffer, length) : "error " + std::to_string(code);
  LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) {
    text.pop_back();
  }
  return text;
}

Error SystemError(std::string_view call, const std::filesystem::path& path) {
  const DWORD code = GetLastError();
  return Error(std::string(call) + " " + PathText(path) + ": " + SystemMessage(code));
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
      return Error("rename " + PathText(from) + " " + PathText(to) + ": " + SystemMessage(code));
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
