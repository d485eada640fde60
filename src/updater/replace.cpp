/*
 * Writes a downloaded executable beside the current one, checks its digest and swaps the two by
 * renaming. The caller creates a NewImage, passes the pieces to Append in order and calls Finish;
 * InstallNewImage may run only after Finish has succeeded, since it checks no digest itself. The
 * two steps are linked only by the file name that both derive from the executable's path, so both
 * must be given the same path.
 */
#include "updater/replace.h"

#include <memory>
#include <utility>

#include <fmt/format.h>

namespace valdry::updater {
namespace {

// Puts a dot before the file name and the suffix after it: /opt/app with .new gives /opt/.app.new.
// Staying in the executable's directory matters because a plain rename does not work across file
// systems.
std::filesystem::path Sibling(const std::filesystem::path& executable, std::string_view suffix) {
  std::u8string name = u8".";
  name += executable.filename().u8string();
  name.append(suffix.begin(), suffix.end());
  return executable.parent_path() / name;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class PlainFileWriter final : public FileWriter {
 public:
  explicit PlainFileWriter(file::File file) : file_(std::move(file)) {}

  Result<void> Write(std::string_view bytes) override { return file_.Write(bytes); }

  Result<void> Finish() override {
    auto synced = file_.Sync();
    auto closed = file_.Close();  // also after a failed sync
    // When both steps fail, the sync's error is reported, as the earlier one.
    if (!synced.ok()) return synced;
    return closed;
  }

 private:
  file::File file_;
};

}  // namespace

std::unique_ptr<FileWriter> NewFileWriter(file::File file) {
  return std::make_unique<PlainFileWriter>(std::move(file));
}

std::string PathText(const std::filesystem::path& path) {
  // u8string holds char8_t units, which do not convert to std::string directly, so they are copied
  // one by one.
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::filesystem::path NewFilePath(const std::filesystem::path& executable) {
  return Sibling(executable, ".new");
}

std::filesystem::path OldFilePath(const std::filesystem::path& executable) {
  return Sibling(executable, ".old");
}

std::string HexEncode(const std::vector<unsigned char>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 0xf]);
  }
  return text;
}

// Takes the text in pairs and checks the characters of a pair before its length, so a bad
// character is reported ahead of an odd length: abx fails for the x at offset 2. Empty text gives
// no bytes and no error.
Result<std::vector<unsigned char>> HexDecode(std::string_view text) {
  std::vector<unsigned char> bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    for (std::size_t j = i; j < i + 2 && j < text.size(); ++j) {
      if (HexValue(text[j]) < 0) {
        return Error(fmt::format("invalid hex byte {:#04x} at offset {}",
                                 static_cast<unsigned char>(text[j]), j));
      }
    }
    if (i + 1 == text.size()) return Error("odd length hex string");
    bytes.push_back(static_cast<unsigned char>(HexValue(text[i]) * 16 + HexValue(text[i + 1])));
  }
  return bytes;
}

Result<std::unique_ptr<NewImage>> NewImage::Create(FileSystem& fs,
                                                   const std::filesystem::path& executable,
                                                   std::size_t max_bytes) {
  auto path = NewFilePath(executable);
  auto file = fs.Create(path, 0755);
  if (!file) return file.error();
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<NewImage>(new NewImage(fs, std::move(path), std::move(*file), max_bytes));
}

NewImage::NewImage(FileSystem& fs, std::filesystem::path path, std::unique_ptr<FileWriter> file,
                   std::size_t max_bytes)
    : fs_(fs), path_(std::move(path)), file_(std::move(file)), max_bytes_(max_bytes) {}

NewImage::~NewImage() {
  if (kept_) return;
  file_.reset();  // closed first: Windows deletes no open file
  (void)fs_.Remove(path_);
}

Result<void> NewImage::Append(std::string_view piece) {
  if (!file_) return Error("update file already closed");
  // size_ never passes max_bytes_, so this subtraction cannot wrap, whereas adding the sizes
  // could. With a limit of 100 and 90 bytes written, a piece of 10 is accepted and one of 11
  // refused.
  if (piece.size() > max_bytes_ - size_) {
    return Error(fmt::format("update file larger than {} bytes", max_bytes_));
  }
  // After an error from here on the image should be dropped, because the hash may already count
  // bytes that the file lacks.
  if (auto hashed = hash_.Add(piece); !hashed) return hashed.error();
  if (auto written = file_->Write(piece); !written) return written.error();
  size_ += piece.size();
  return Ok();
}

Result<void> NewImage::Finish(const std::vector<unsigned char>& expected_sha256) {
  if (!file_) return Error("update file already closed");
  auto closed = file_->Finish();
  // The writer goes even when its Finish failed: later calls then report a closed file, and the
  // destructor can delete the path.
  file_.reset();
  if (!closed) return closed.error();
  auto digest = hash_.Finish();
  if (!digest) return digest.error();
  if (*digest != expected_sha256) {
    return Error(fmt::format("Updated file has wrong checksum. Expected: {}, got: {}",
                             HexEncode(expected_sha256), HexEncode(*digest)));
  }
  // From here the destructor leaves the file alone; the error returns above leave kept_ false, so
  // there it is removed.
  kept_ = true;
  return Ok();
}

Result<void> InstallNewImage(FileSystem& fs, const std::filesystem::path& executable) {
  const auto new_path = NewFilePath(executable);
  const auto old_path = OldFilePath(executable);

  // A file left by an earlier update (the old image that Windows would not let us delete).
  (void)fs.Remove(old_path);

  // The executable is moved aside first because Windows lets a running image be renamed but not
  // overwritten. If this move fails, the executable is still in place and there is nothing to
  // undo.
  if (auto moved_away = fs.Rename(executable, old_path); !moved_away) return moved_away.error();

  // Until this move succeeds, no file stands at the executable's path.
  if (auto moved_in = fs.Rename(new_path, executable); !moved_in) {
    if (auto moved_back = fs.Rename(old_path, executable); !moved_back) {
      return Error(moved_back.error().Text(), std::string(kErrRollbackFailed));
    }
    return moved_in.error();
  }

  // The running image may refuse deletion (Windows); then it is hidden and the next update
  // deletes it before moving the executable aside.
  if (!fs.Remove(old_path)) (void)fs.Hide(old_path);
  // Once the new file is in place the installation counts as done, whatever became of the old one.
  return Ok();
}

}  // namespace valdry::updater
