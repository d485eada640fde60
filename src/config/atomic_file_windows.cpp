/*
 * Replaces a file by writing a sibling with the suffix ".tmp", flushing it and moving it over the
 * target. When a step fails after the sibling is created, the sibling is deleted and the error
 * carries the system's code. The handle is closed before the move because it was opened without
 * sharing, which would block the rename.
 */
#include <windows.h>

#include <filesystem>
#include <string>

#include "config/atomic_file.h"

namespace valdry::config {
namespace {

Error LastError(std::string_view op, const std::string& path) {
  return Error(std::string(op) + " " + path + ": Windows error " + std::to_string(GetLastError()));
}

}  // namespace

// The file mode has no meaning here: the file inherits the ACL of the user's own data folder.
Result<void> WriteFileAtomically(const std::string& path, std::string_view content,
                                 unsigned /*mode*/) {
  const std::wstring target = std::filesystem::path(path).wstring();
  const std::wstring temp = target + L".tmp";
  // CREATE_ALWAYS overwrites a temporary file left by an earlier crash.
  HANDLE file = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return LastError("create", path + ".tmp");
  DWORD written = 0;
  const bool ok =
      WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr) &&
      written == content.size() && FlushFileBuffers(file);
  // Captured before CloseHandle and DeleteFileW can change the last error; used only when `ok` is
  // false.
  Error failure = LastError("write", path + ".tmp");
  CloseHandle(file);
  if (!ok) {
    DeleteFileW(temp.c_str());
    return failure;
  }
  // Without MOVEFILE_REPLACE_EXISTING the move would fail whenever the target exists.
  if (!MoveFileExW(temp.c_str(), target.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    Error err = LastError("rename", path + ".tmp");
    DeleteFileW(temp.c_str());
    return err;
  }
  return Ok();
}

}  // namespace valdry::config
