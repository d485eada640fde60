/*
 * Replaces a file by filling a temporary file with a unique name beside it and renaming that over
 * the target. Staying in one directory keeps the rename within one file system, where it is
 * atomic. The data is synced before the rename, so the target name does not come to stand for
 * unwritten content after a crash. A failure up to the rename removes the temporary file.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "config/atomic_file.h"

namespace valdry::config {
namespace {

// Reads errno, so call it before close or unlink can overwrite the value.
Error Errno(std::string_view op, const std::string& path) {
  return Error(std::string(op) + " " + path + ": " + std::strerror(errno));
}

Result<void> WriteAll(int fd, std::string_view content, const std::string& path) {
  while (!content.empty()) {
    // A write may take fewer bytes than offered: if 4 of 10 are accepted, the loop goes on with
    // the remaining 6.
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Errno("write", path);
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

}  // namespace

Result<void> WriteFileAtomically(const std::string& path, std::string_view content, unsigned mode) {
  struct stat existing {};
  // The mask drops the file type and keeps the permission bits: 0100644 becomes 0644.
  if (::stat(path.c_str(), &existing) == 0) mode = existing.st_mode & 07777;

  std::string temp = path + ".tmp-XXXXXX";
  // mkstemp replaces the X's in place, so from here `temp` holds the real name.
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return Errno("create", temp);
  auto fail = [&](Error err) -> Result<void> {
    ::close(fd);
    ::unlink(temp.c_str());
    return err;
  };
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail(Errno("chmod", temp));
  if (auto written = WriteAll(fd, content, temp); !written.ok()) return fail(written.error());
  if (::fsync(fd) != 0) return fail(Errno("sync", temp));
  // The descriptor must not be closed a second time, so this branch does not use `fail`.
  if (::close(fd) != 0) {
    ::unlink(temp.c_str());
    return Errno("close", temp);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    Error err = Errno("rename", temp);
    ::unlink(temp.c_str());
    return err;
  }
  // Make the rename itself durable: flush the directory entry.
  const std::string dir = std::filesystem::path(path).parent_path().string();
  // The target is already replaced, so a failure to open or sync the directory is not reported.
  const int dir_fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return Ok();
}

}  // namespace valdry::config
