// Replacement of the running executable by downloaded bytes: ".X.new" written beside X (as the
// bytes arrive, hashed on the way: NewImage) and its digest checked, then X moved to ".X.old",
// ".X.new" moved to X, and X put back when that last move fails. All file-system calls go
// through FileSystem so that tests can inject faults.
// Threads: the update task; NativeFileSystem() may be used by any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/file.h"
#include "common/sha256.h"  // the digest the replacement checks; its callers compute it too

namespace valdry::updater {

// Error kind of a replacement whose final move failed and whose move back failed as well:
// the error's text is that of the failed move back. X then holds no file.
inline constexpr std::string_view kErrRollbackFailed = "rollback failed";

// A file open for writing in pieces (FileSystem::Create). Dropped without Finish, it is closed
// as it is (its path is the caller's to remove).
class FileWriter {
 public:
  virtual ~FileWriter() = default;
  // Appends all of `bytes`.
  virtual Result<void> Write(std::string_view bytes) = 0;
  // Flushes the file to disk and closes it.
  virtual Result<void> Finish() = 0;
};

// A FileWriter on `file`, which it writes with file::File's writer; Finish syncs it to disk
// (so that a crash after the rename leaves a whole file) and closes it.
std::unique_ptr<FileWriter> NewFileWriter(file::File file);

// The file-system calls of the replacement. Paths are native paths; errors name the path.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Creates or truncates `path` with the permission bits `mode` where the system has them,
  // open for writing.
  virtual Result<std::unique_ptr<FileWriter>> Create(const std::filesystem::path& path,
                                                     unsigned mode) = 0;
  virtual Result<void> Remove(const std::filesystem::path& path) = 0;
  // Moves `from` to `to`, replacing `to`.
  virtual Result<void> Rename(const std::filesystem::path& from,
                              const std::filesystem::path& to) = 0;
  // Sets the hidden attribute where the system has one (Windows); elsewhere does nothing.
  virtual Result<void> Hide(const std::filesystem::path& path) = 0;
};

// The real file system of this platform.
FileSystem& NativeFileSystem();

// The sibling names of `executable`: ".<name>.new" and ".<name>.old" in its directory.
std::filesystem::path NewFilePath(const std::filesystem::path& executable);
std::filesystem::path OldFilePath(const std::filesystem::path& executable);

// The new executable as it arrives: written to ".X.new" beside X and hashed on the way, never
// held whole. Until Finish has found its digest right, the object removes ".X.new" when it
// goes away, so that a download that fails in any way (network, size, digest, cancellation)
// leaves nothing behind.
class NewImage {
 public:
  // Creates (or truncates) ".X.new" for the executable X; errors: that of FileSystem::Create.
  static Result<std::unique_ptr<NewImage>> Create(FileSystem& fs,
                                                  const std::filesystem::path& executable,
                                                  std::size_t max_bytes);
  ~NewImage();
  NewImage(const NewImage&) = delete;
  NewImage& operator=(const NewImage&) = delete;

  // Writes and hashes the next piece. Errors: "update file larger than N bytes" as soon as the
  // pieces pass `max_bytes` (nothing of that piece is written), the write's, the hash's.
  Result<void> Append(std::string_view piece);
  // Flushes and closes the file, then compares its digest with `expected_sha256`; on success
  // the file stays as ".X.new", ready for InstallNewImage. Errors: the flush's, or "Updated
  // file has wrong checksum. Expected: <hex>, got: <hex>".
  Result<void> Finish(const std::vector<unsigned char>& expected_sha256);

 private:
  NewImage(FileSystem& fs, std::filesystem::path path, std::unique_ptr<FileWriter> file,
           std::size_t max_bytes);

  FileSystem& fs_;
  const std::filesystem::path path_;
  std::unique_ptr<FileWriter> file_;  // null once closed
  const std::size_t max_bytes_;
  std::size_t size_ = 0;
  Sha256Stream hash_;
  bool kept_ = false;  // Finish found the digest right
};

// Moves the checked ".X.new" over the executable X: X to ".X.old", ".X.new" to X, X put back
// when that fails; on success the old file is deleted, or hidden where the system refuses.
// Errors: the failed move, or kErrRollbackFailed.
Result<void> InstallNewImage(FileSystem& fs, const std::filesystem::path& executable);

// Lower-case hexadecimal of `bytes`.
std::string HexEncode(const std::vector<unsigned char>& bytes);

// Bytes of a hexadecimal text (either letter case); an error for an odd length or a
// character that is not a hexadecimal digit.
Result<std::vector<unsigned char>> HexDecode(std::string_view text);

// The UTF-8 text of a path, for error messages.
std::string PathText(const std::filesystem::path& path);

}  // namespace valdry::updater
