/*
 * Implements the file operations on Linux with direct system calls, turning errno into errors of
 * the form "op path: reason". A File holds its descriptor from Open until Close, a move or
 * destruction; after that fd_ is -1 and Write, Sync and Close report EBADF without a system call.
 * The free functions open and close their own descriptors within one call.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/file.h"

namespace valdry::file {
namespace {

Error SystemError(std::string_view op, const std::string& path, int err) {
  // Only EEXIST gets a kind, so callers can recognise a taken path with Is(kErrExists) rather than
  // by the text.
  std::string kind = err == EEXIST ? std::string(kErrExists) : std::string();
  return Error(fmt::format("{} {}: {}", op, path, std::system_category().message(err)),
               std::move(kind));
}

}  // namespace

Result<File> File::Open(const std::string& path, Create how, int permissions) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
  // O_EXCL makes the existence test and the creation one atomic step. The permissions apply only
  // to a file that is created here, and the process umask still reduces them.
  flags |= how == Create::kExclusive ? O_EXCL : O_TRUNC;
  const int fd = ::open(path.c_str(), flags, static_cast<mode_t>(permissions));
  if (fd < 0) return SystemError("open", path, errno);
  return File(path, fd);
}

void File::CloseQuietly(int fd) { (void)::close(fd); }

Result<void> File::Write(std::string_view bytes) {
  if (fd_ < 0) return SystemError("write", path_, EBADF);
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    // A signal arrived before anything was written, so the same bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SystemError("write", path_, errno);
    // write() may accept fewer bytes than asked; the loop goes on with the remainder.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

Result<void> File::Sync() {
  if (fd_ < 0) return SystemError("sync", path_, EBADF);
  if (::fsync(fd_) != 0) return SystemError("sync", path_, errno);
  return Ok();
}

Result<void> File::Close() {
  if (fd_ < 0) return SystemError("close", path_, EBADF);
  // The descriptor is gone after close() even when it reports an error; never retry.
  const int rc = ::close(std::exchange(fd_, -1));
  // EINTR counts as success, as the descriptor is already released on Linux.
  if (rc != 0 && errno != EINTR) return SystemError("close", path_, errno);
  return Ok();
}

Result<std::string> ReadAll(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SystemError("open", path, errno);
  std::string contents;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close() may overwrite errno.
      const int err = errno;
      ::close(fd);
      return SystemError("read", path, err);
    }
    if (n == 0) break;
    contents.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return contents;
}

Result<std::string> ReadRegularFile(const std::string& path, std::size_t max_bytes) {
  // Non-blocking, so that opening a named pipe does not wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return SystemError("open", path, errno);
  struct stat st {};
  // Queries the open descriptor, not the path, so the file checked is the file read even if the
  // path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return SystemError("stat", path, err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error(fmt::format("{} is not a regular file", path));
  }
  // The size is only a hint: the file may grow while it is read, so the read itself stops
  // one byte past the limit.
  std::string contents;
  // Capped by the limit, so a huge file does not cause a huge allocation before it is refused.
  contents.reserve(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), max_bytes));
  char buf[65536];
  while (true) {
    // contents never exceeds max_bytes, so the subtraction cannot wrap. With a limit of 10 and 8
    // bytes held, this asks for 3: reading 2 still fits, while a third byte proves the file too
    // large.
    const std::size_t want = std::min(sizeof buf, max_bytes - contents.size() + 1);
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return SystemError("read", path, err);
    }
    if (n == 0) break;
    if (static_cast<std::size_t>(n) > max_bytes - contents.size()) {
      ::close(fd);
      return Error(fmt::format("{} is larger than {} bytes", path, max_bytes));
    }
    contents.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return contents;
}

Result<void> Replace(const std::string& from, const std::string& to) {
  // rename() swaps the name atomically but fails across file systems, so the new file has to be
  // prepared beside its target.
  if (::rename(from.c_str(), to.c_str()) != 0) return SystemError("replace", to, errno);
  return Ok();
}

std::string TempDirectory() {
  const char* dir = std::getenv("TMPDIR");
  // A TMPDIR that is set but empty counts as unset.
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

void RemoveQuietly(const std::string& path) { ::unlink(path.c_str()); }

}  // namespace valdry::file
