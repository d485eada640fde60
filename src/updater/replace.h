// Replacement of the running executable by downloaded bytes: digest check first, then
// ".X.new" written beside X, X moved to ".X.old", ".X.new" moved to X, and X put back when that
// last move fails. All file-system calls go through FileSystem so that tests can inject faults.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/sha256.h"  // the digest the replacement checks; its callers compute it too

namespace valdry::updater {

// Error kind of a replacement whose final move failed and whose move back failed as well:
// the error's text is that of the failed move back. X then holds no file.
inline constexpr std::string_view kErrRollbackFailed = "rollback failed";

// The file-system calls of the replacement. Paths are native paths; errors name the path.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Creates or truncates `path`, writes `bytes`, sets the permission bits `mode` where the
  // system has them, and flushes the file to disk.
  virtual Result<void> WriteFile(const std::filesystem::path& path, std::string_view bytes,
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

// Installs `bytes` as `executable` after checking that their SHA-256 digest equals
// `expected_sha256` (a mismatch changes nothing on disk). On success the old file is deleted,
// or hidden where the system refuses. Errors: the digest mismatch, the failed write or move,
// or kErrRollbackFailed.
Result<void> ReplaceExecutable(FileSystem& fs, const std::filesystem::path& executable,
                               std::string_view bytes,
                               const std::vector<unsigned char>& expected_sha256);

// Lower-case hexadecimal of `bytes`.
std::string HexEncode(const std::vector<unsigned char>& bytes);

// Bytes of a hexadecimal text (either letter case); an error for an odd length or a
// character that is not a hexadecimal digit.
Result<std::vector<unsigned char>> HexDecode(std::string_view text);

// The UTF-8 text of a path, for error messages.
std::string PathText(const std::filesystem::path& path);

}  // namespace valdry::updater
