// Plain file access with the system's own error texts ("open /x: No such file or directory"),
// for the few places that need more than a stream: exclusive creation, explicit permission
// bits, and errors from write and close. Paths are UTF-8. Threads: a File belongs to one
// thread at a time; the free functions may run anywhere.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"

namespace valdry::file {

// Error kind of an exclusive creation that found the path taken.
inline constexpr std::string_view kErrExists = "file exists";

enum class Create {
  kExclusive,  // a new file; fails with kErrExists when the path is taken
  kTruncate,   // a new file, or an existing one emptied
};

// A file open for writing; closed (errors ignored) when destroyed unless Close() ran.
class File {
 public:
  // Opens `path` for writing; new files get `permissions` (e.g. 0644; the owner's bits only
  // matter on Windows).
  static Result<File> Open(const std::string& path, Create how, int permissions);

  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  const std::string& Path() const { return path_; }
  // Writes all of `bytes`: "write <path>: <reason>".
  Result<void> Write(std::string_view bytes);
  // Flushes what was written to the disk, so that it outlives a crash: "sync <path>: <reason>".
  Result<void> Sync();
  // Closes the file and reports what the system says: "close <path>: <reason>".
  Result<void> Close();

 private:
  File(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  // Closes a descriptor, ignoring errors (the platform's close call).
  static void CloseQuietly(int fd);
  std::string path_;
  int fd_ = -1;
};

// The whole contents of `path`: "open <path>: <reason>" / "read <path>: <reason>".
Result<std::string> ReadAll(const std::string& path);

// The whole contents of the regular file `path`, at most `max_bytes` of them, for a path that
// comes from outside: a device, pipe or directory is refused without reading it ("<path> is
// not a regular file"), and so is a file that holds, or grows while being read to, more than
// `max_bytes` ("<path> is larger than <max_bytes> bytes"); otherwise the errors of ReadAll.
Result<std::string> ReadRegularFile(const std::string& path, std::size_t max_bytes);

// Moves the file `from` over `to` in one step, so that a reader of `to` finds either the old
// file or the whole new one (same folder only). Errors name the target: "replace <to>: <reason>".
Result<void> Replace(const std::string& from, const std::string& to);

// The system's temporary directory: TMPDIR (else /tmp) on Linux, the user's temporary folder
// on Windows.
std::string TempDirectory();

// Deletes `path`; a failure is ignored (the caller has nothing better to do).
void RemoveQuietly(const std::string& path);

}  // namespace valdry::file
