/*
 * Tests the file helpers against a real file system, with a fresh directory for each test. Besides
 * the contents the tests compare exact error texts, which have the form operation, path, system
 * message, so callers can show them as they are. Some expectations differ by platform, because
 * Windows refuses certain operations at another step or with other words.
 */
#include "common/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

namespace valdry::file {
namespace {

namespace fs = std::filesystem;

class FileTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep test processes that run at the same time out of each
    // other's directories.
    dir_ =
        fs::temp_directory_path() / ("valdry-file-test-" + std::to_string(::getpid()) + "-" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const char* name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

TEST_F(FileTest, ExclusiveCreationRefusesATakenPath) {
  auto first = File::Open(Path("a"), Create::kExclusive, 0600);
  ASSERT_TRUE(first.ok()) << first.error().Text();
  auto second = File::Open(Path("a"), Create::kExclusive, 0600);
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().Is(kErrExists));
  EXPECT_EQ(second.error().Text(), "open " + Path("a") + ": File exists");
}

TEST_F(FileTest, TruncationEmptiesAndKeepsThePermissionBitsOfNewFiles) {
  // The mask removes bits from the mode of a new file: 022 leaves 0644 intact, while a mask of 077
  // would turn it into 0600. It belongs to the whole process and is therefore put back.
  const auto old_mask = ::umask(022);  // mode_t here, int in mingw
  {
    auto f = File::Open(Path("b"), Create::kTruncate, 0644);
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE(f->Write("a longer first content").ok());
    ASSERT_TRUE(f->Close().ok());
  }
  // The mode counts at creation only, so asking for 0600 here leaves the existing file at 0644.
  // The new text is shorter than the old one, so leftover bytes would show if the file were not
  // emptied.
  auto again = File::Open(Path("b"), Create::kTruncate, 0600);
  ASSERT_TRUE(again.ok());
  ASSERT_TRUE(again->Write("short").ok());
  ASSERT_TRUE(again->Close().ok());
  ::umask(old_mask);
  EXPECT_EQ(*ReadAll(Path("b")), "short");
  struct stat st {};
  ASSERT_EQ(::stat(Path("b").c_str(), &st), 0);
#ifndef _WIN32  // Windows files have no mode bits
  EXPECT_EQ(st.st_mode & 0777, 0644u);
#endif
}

TEST_F(FileTest, ErrorsNameTheOperationAndThePath) {
  auto missing = ReadAll(Path("missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "open " + Path("missing") + ": No such file or directory");

  // POSIX systems let a directory be opened for reading and fail at the first read, so the error
  // names another operation than on Windows.
  auto directory = ReadAll(dir_.string());
  ASSERT_FALSE(directory.ok());
#ifdef _WIN32  // Windows refuses to open a folder as a file
  EXPECT_EQ(directory.error().Text(), "open " + dir_.string() + ": Permission denied");
#else
  EXPECT_EQ(directory.error().Text(), "read " + dir_.string() + ": Is a directory");
#endif

  auto nowhere = File::Open(Path("no/such/dir"), Create::kTruncate, 0644);
  ASSERT_FALSE(nowhere.ok());
  EXPECT_EQ(nowhere.error().Text(), "open " + Path("no/such/dir") + ": No such file or directory");

  // This Linux device opens normally but refuses writes as if the disk were full. The error has to
  // come from Write itself, not later from Close.
  auto full = File::Open("/dev/full", Create::kTruncate, 0644);
  ASSERT_TRUE(full.ok());
  auto written = full->Write("x");
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().Text(), "write /dev/full: No space left on device");
}

TEST_F(FileTest, BinaryContentsRoundTrip) {
  std::string bytes;
  // The data holds all 256 byte values, including zero bytes and line breaks, and is longer than
  // 64 KiB, so text conversion, a stop at a zero byte or a single short read would be noticed.
  for (int i = 0; i < 70000; ++i) bytes += static_cast<char>(i % 256);
  auto f = File::Open(Path("bin"), Create::kExclusive, 0600);
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE(f->Write(bytes).ok());
  ASSERT_TRUE(f->Close().ok());
  EXPECT_EQ(*ReadAll(Path("bin")), bytes);
  RemoveQuietly(Path("bin"));
  EXPECT_FALSE(fs::exists(Path("bin")));
  RemoveQuietly(Path("bin"));  // a second removal is silent
}

TEST_F(FileTest, ReplaceMovesAFileOverAnotherOrNamesTheTargetWhenRefused) {
  // The ASSERT macros return without a value on failure, so this helper must return void.
  auto write = [&](const char* name, std::string_view text) {
    auto f = File::Open(Path(name), Create::kTruncate, 0644);
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE(f->Write(text).ok());
    ASSERT_TRUE(f->Close().ok());
  };
  write("old", "old contents, longer");
  write("new", "new");
  ASSERT_TRUE(Replace(Path("new"), Path("old")).ok());
  EXPECT_EQ(*ReadAll(Path("old")), "new");
  EXPECT_FALSE(fs::exists(Path("new")));

  // A folder in the target's place is not replaced, and the source stays where it was.
  write("next", "next");
  fs::create_directories(Path("folder"));
  // Replace takes the source first and the target second, and the error names the target.
  auto refused = Replace(Path("next"), Path("folder"));
  ASSERT_FALSE(refused.ok());
#ifdef _WIN32  // the system's own message for ERROR_ACCESS_DENIED
  EXPECT_EQ(refused.error().Text().rfind("replace " + Path("folder") + ": ", 0), 0u)
      << refused.error().Text();
#else
  EXPECT_EQ(refused.error().Text(), "replace " + Path("folder") + ": Is a directory");
#endif
  EXPECT_EQ(*ReadAll(Path("next")), "next");
  EXPECT_TRUE(fs::is_directory(Path("folder")));
}

}  // namespace
}  // namespace valdry::file
