// The replacement's file-system calls on Windows (wide-character Win32 calls; the running
// executable may be renamed but not deleted, so its old image is hidden instead).
#include <windows.h>

#include <algorithm>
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

// A file written through its handle; closed by Finish or, unfinished, by the destructor.
class WindowsFileWriter final : public FileWriter {
 public:
  WindowsFileWriter(HANDLE file, std::filesystem::path path)
      : file_(file), path_(std::move(path)) {}
  ~WindowsFileWriter() override {
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
  }
  WindowsFileWriter(const WindowsFileWriter&) = delete;
  WindowsFileWriter& operator=(const WindowsFileWriter&) = delete;

  Result<void> Write(std::string_view bytes) override {
    if (file_ == INVALID_HANDLE_VALUE) return Error("write " + PathText(path_) + ": file closed");
    while (!bytes.empty()) {
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
      DWORD written = 0;
      if (!::WriteFile(file_, bytes.data(), chunk, &written, nullptr)) {
        return SystemError("write", path_);
      }
      bytes.remove_prefix(written);
    }
    return Ok();
  }

  Result<void> Finish() override {
    if (file_ == INVALID_HANDLE_VALUE) return Error("sync " + PathText(path_) + ": file closed");
    Result<void> result;
    if (!FlushFileBuffers(file_)) result = SystemError("sync", path_);
    CloseHandle(file_);
    file_ = INVALID_HANDLE_VALUE;
    return result;
  }

 private:
  HANDLE file_;
  const std::filesystem::path path_;
};

class WindowsFileSystem final : public FileSystem {
 public:
  Result<std::unique_ptr<FileWriter>> Create(const std::filesystem::path& path, unsigned) override {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return SystemError("open", path);
    return std::unique_ptr<FileWriter>(std::make_unique<WindowsFileWriter>(file, path));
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
