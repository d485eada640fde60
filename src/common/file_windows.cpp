#include <windows.h>
// windows.h first: the headers below use its types.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "common/file.h"
#include "common/win_text_windows.h"

namespace valdry::file {
namespace {

// The path as the wide-character functions take it; the text is UTF-8.
std::wstring WidePath(const std::string& path) {
  return std::filesystem::path(std::u8string(path.begin(), path.end())).wstring();
}

Error SystemError(std::string_view op, const std::string& path, int err) {
  std::string kind = err == EEXIST ? std::string(kErrExists) : std::string();
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(err)), std::move(kind));
}

}  // namespace

Result<File> File::Open(const std::string& path, Create how, int permissions) {
  int flags = _O_WRONLY | _O_CREAT | _O_BINARY | _O_NOINHERIT;
  flags |= how == Create::kExclusive ? _O_EXCL : _O_TRUNC;
  // Windows knows only whether the owner may write.
  const int mode = (permissions & 0200) != 0 ? (_S_IREAD | _S_IWRITE) : _S_IREAD;
  const int fd = _wopen(WidePath(path).c_str(), flags, mode);
  if (fd < 0) return SystemError("open", path, errno);
  return File(path, fd);
}

void File::CloseQuietly(int fd) { (void)_close(fd); }

Result<void> File::Write(std::string_view bytes) {
  if (fd_ < 0) return SystemError("write", path_, EBADF);
  while (!bytes.empty()) {
    const unsigned chunk = static_cast<unsigned>(std::min<std::size_t>(bytes.size(), INT_MAX));
    const int n = _write(fd_, bytes.data(), chunk);
    if (n < 0) return SystemError("write", path_, errno);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

Result<void> File::Sync() {
  if (fd_ < 0) return SystemError("sync", path_, EBADF);
  if (_commit(fd_) != 0) return SystemError("sync", path_, errno);  // FlushFileBuffers
  return Ok();
}

Result<void> File::Close() {
  if (fd_ < 0) return SystemError("close", path_, EBADF);
  if (_close(std::exchange(fd_, -1)) != 0) return SystemError("close", path_, errno);
  return Ok();
}

Result<std::string> ReadAll(const std::string& path) {
  const int fd = _wopen(WidePath(path).c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) return SystemError("open", path, errno);
  std::string contents;
  char buf[65536];
  while (true) {
    const int n = _read(fd, buf, sizeof buf);
    if (n < 0) {
      const int err = errno;
      _close(fd);
      return SystemError("read", path, err);
    }
    if (n == 0) break;
    contents.append(buf, static_cast<std::size_t>(n));
  }
  _close(fd);
  return contents;
}

Result<std::string> ReadRegularFile(const std::string& path, std::size_t max_bytes) {
  const int fd = _wopen(WidePath(path).c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) return SystemError("open", path, errno);
  struct _stat64 st {};
  if (_fstat64(fd, &st) != 0) {
    const int err = errno;
    _close(fd);
    return SystemError("stat", path, err);
  }
  if ((st.st_mode & _S_IFMT) != _S_IFREG) {
    _close(fd);
    return Error(fmt::format("{} is not a regular file", path));
  }
  // The size is only a hint: the file may grow while it is read, so the read itself stops
  // one byte past the limit.
  std::string contents;
  contents.reserve(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), max_bytes));
  char buf[65536];
  while (true) {
    const std::size_t want = std::min(sizeof buf, max_bytes - contents.size() + 1);
    const int n = _read(fd, buf, static_cast<unsigned>(want));
    if (n < 0) {
      const int err = errno;
      _close(fd);
      return SystemError("read", path, err);
    }
    if (n == 0) break;
    if (static_cast<std::size_t>(n) > max_bytes - contents.size()) {
      _close(fd);
      return Error(fmt::format("{} is larger than {} bytes", path, max_bytes));
    }
    contents.append(buf, static_cast<std::size_t>(n));
  }
  _close(fd);
  return contents;
}

Result<void> Replace(const std::string& from, const std::string& to) {
  // The C runtime's rename refuses an existing target; MoveFileExW replaces it.
  if (!MoveFileExW(WidePath(from).c_str(), WidePath(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return Error(fmt::format("replace {}: {}", to, win::ErrorText(GetLastError())));
  }
  return Ok();
}

std::string TempDirectory() {
  // GetTempPathW names the folder (TMP, TEMP, USERPROFILE, the Windows folder) whether or not
  // it exists; a missing one must fail the file's creation there, not move it elsewhere.
  // (std::filesystem::temp_directory_path gives an empty path then: the current folder.)
  wchar_t buffer[MAX_PATH + 1];
  const DWORD length = GetTempPathW(MAX_PATH + 1, buffer);
  std::wstring dir(buffer, length > MAX_PATH ? 0 : length);
  while (dir.size() > 3 && (dir.back() == L'\\' || dir.back() == L'/')) dir.pop_back();
  const std::u8string narrow = std::filesystem::path(dir).u8string();
  return std::string(narrow.begin(), narrow.end());
}

void RemoveQuietly(const std::string& path) { _wunlink(WidePath(path).c_str()); }

}  // namespace valdry::file
