#include "actions/print_tool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#endif

#include "common/file.h"
#include "common/process.h"
#include "emulation.h"

namespace valdry::actions::print_tool {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// A stand-in for the tool image: a script that records its arguments next to itself and
// exits with the status found in "<itself>.status" (0 when there is none).
constexpr std::string_view kFakeTool =
    "#!/bin/sh\n"
    "printf '%s\\n' \"$@\" > \"$0.args\"\n"
    "exit $(cat \"$0.status\" 2>/dev/null || echo 0)\n";

// An image that runs on this platform and behaves as kFakeTool: the script on Linux, and on
// Windows tests/windows/print_tool_probe.cpp, built beside this program.
std::string RunnableImage() {
#ifdef _WIN32
  wchar_t self[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
  const auto probe = fs::path(std::wstring(self, length)).parent_path() / "print_tool_probe.exe";
  return *file::ReadAll(probe.string());
#else
  return std::string(kFakeTool);
#endif
}

TEST(Arguments, InTheToolsOrder) {
  EXPECT_EQ(Arguments("/tmp/a.pdf", "", 1),
            (Args{"-silent", "-print-settings", "fit,1x", "-print-to-default", "/tmp/a.pdf"}));
  EXPECT_EQ(Arguments("C:\\T\\a b.pdf", "Office Laser", 2),
            (Args{"-silent", "-print-settings", "fit,2x", "-print-to", "Office Laser",
                  "C:\\T\\a b.pdf"}));
  EXPECT_EQ(Arguments("a.pdf", "HP", 0)[2], "fit,0x");
  EXPECT_EQ(Arguments("a.pdf", "HP", -3)[2], "fit,-3x");
}

class ExtractionTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ =
        fs::temp_directory_path() / ("valdry-tool-test-" + std::to_string(::getpid()) + "-" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    dir_ = root_ / "tmp" / std::string(kDirName);
    tool_ = dir_ / std::string(kExeName);
  }
  void TearDown() override { fs::remove_all(root_); }

  static std::string Read(const fs::path& path) { return *file::ReadAll(path.string()); }
  static void Write(const fs::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  // The names in the tool's folder other than the tool's own files: what a write left behind.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(std::string(kExeName), 0) != 0 || name.ends_with(".tmp")) {
        names.push_back(name);
      }
    }
    return names;
  }
  static unsigned Mode(const fs::path& path) {
    struct stat st {};
    ::stat(path.string().c_str(), &st);
    return st.st_mode & 0777;
  }

  fs::path root_, dir_, tool_;
};

TEST_F(ExtractionTest, WritesTheImageIntoANewDirectory) {
  const auto old_mask = ::umask(022);  // mode_t here, int in mingw
  Extraction extraction(dir_, kFakeTool);
  auto path = extraction.ToolPath();
  ::umask(old_mask);
  ASSERT_TRUE(path.ok()) << path.error().Text();
  EXPECT_EQ(*path, tool_.string());
  EXPECT_EQ(Read(tool_), kFakeTool);
#ifndef _WIN32  // Windows files have no mode bits
  EXPECT_EQ(Mode(dir_), 0755u);
  EXPECT_EQ(Mode(tool_), 0755u);
#endif
}

TEST_F(ExtractionTest, AFileOfTheSameSizeWithOtherBytesIsReplacedBeforeItRuns) {
  const std::string image = RunnableImage();
  std::string last_byte_changed = image;
  last_byte_changed.back() ^= 1;
  const struct {
    const char* name;
    std::string found;
  } cases[] = {
      {"other bytes throughout", std::string(image.size(), 'x')},
      {"the last byte changed", last_byte_changed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    Write(tool_, c.found);
    Extraction extraction(dir_, image);
    auto printed = PrintWithTool(Context(), extraction, "a.pdf", "", 1);
    ASSERT_TRUE(printed.ok()) << printed.error().Text();
    EXPECT_EQ(Read(tool_), image);
    // The image is what ran: it wrote down its arguments.
    EXPECT_EQ(Read(tool_.string() + ".args"),
              "-silent\n-print-settings\nfit,1x\n-print-to-default\na.pdf\n");
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
  }
}

TEST_F(ExtractionTest, AFileThatIsTheImageIsNotRewritten) {
  fs::create_directories(dir_);
  Write(tool_, kFakeTool);
  // Any rewrite, in place or by a move, would give the file a new time.
  const auto long_ago = fs::last_write_time(tool_) - std::chrono::hours(24 * 365);
  fs::last_write_time(tool_, long_ago);
  Extraction extraction(dir_, kFakeTool);
  ASSERT_TRUE(extraction.ToolPath().ok());
  EXPECT_EQ(fs::last_write_time(tool_), long_ago);
  EXPECT_EQ(Read(tool_), kFakeTool);
}

TEST_F(ExtractionTest, AFileOfAnotherSizeIsRewritten) {
  fs::create_directories(dir_);
  Write(tool_, "old tool");
  Extraction extraction(dir_, kFakeTool);
  ASSERT_TRUE(extraction.ToolPath().ok());
  EXPECT_EQ(Read(tool_), kFakeTool);
}

TEST_F(ExtractionTest, AFailedExtractionIsRememberedForEveryLaterCall) {
  // The tool's path is taken by a directory: the image cannot be written.
  fs::create_directories(tool_);
  Extraction extraction(dir_, kFakeTool);
  auto first = extraction.ToolPath();
  ASSERT_FALSE(first.ok());
#ifdef _WIN32  // the system's own words for the refused move follow
  EXPECT_EQ(first.error().Text().rfind("write sumatra exe: replace " + tool_.string() + ": ", 0),
            0u)
      << first.error().Text();
#else
  EXPECT_EQ(first.error().Text(),
            "write sumatra exe: replace " + tool_.string() + ": Is a directory");
#endif
  // The image written beside the tool's place is not left there.
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
  fs::remove(tool_);  // the obstacle is gone, but no new attempt is made
  auto later = extraction.ToolPath();
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().Text(), first.error().Text());
  EXPECT_FALSE(fs::exists(tool_));
}

// What an interrupted extraction left behind goes at the next extraction, once no writer can
// still be at it: another process's extraction in progress, and anything else, stays.
TEST_F(ExtractionTest, StaleTemporaryFilesOfEarlierExtractionsAreRemoved) {
  const struct {
    const char* name;
    bool old;        // last written an hour ago, else just now
    bool directory;  // else a regular file
    bool removed;
  } cases[] = {
      {"SumatraPDF.exe.123.tmp", true, false, true},
      {"SumatraPDF.exe.4294967295.tmp", true, false, true},
      {"SumatraPDF.exe.77.tmp", false, false, false},  // being written right now
      {"SumatraPDF.exe.9.tmp", true, true, false},
      {"SumatraPDF.exe.tmp", true, false, false},
      {"SumatraPDF.exe..tmp", true, false, false},
      {"SumatraPDF.exe.12a.tmp", true, false, false},
      {"SumatraPDF.exe.5.tmp.keep", true, false, false},
      {"Other.exe.5.tmp", true, false, false},
      {"notes.txt", true, false, false},
  };
  for (const bool tool_in_place : {false, true}) {
    SCOPED_TRACE(tool_in_place ? "the tool in place" : "the tool written");
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    if (tool_in_place) Write(tool_, kFakeTool);
    for (const auto& c : cases) {
      const fs::path path = dir_ / c.name;
      if (c.directory) {
        fs::create_directory(path);
      } else {
        Write(path, "part of an image");
      }
      if (c.old) {
        std::error_code ec;  // a directory's time cannot be set everywhere (mingw's runtime)
        fs::last_write_time(path, fs::last_write_time(path) - std::chrono::hours(1), ec);
        ASSERT_TRUE(!ec || c.directory) << c.name << ": " << ec.message();
      }
    }
    Extraction extraction(dir_, kFakeTool);
    ASSERT_TRUE(extraction.ToolPath().ok());
    EXPECT_EQ(Read(tool_), kFakeTool);
    for (const auto& c : cases) {
      EXPECT_EQ(fs::exists(dir_ / c.name), !c.removed) << c.name;
    }
  }
}

TEST_F(ExtractionTest, ADirectoryThatCannotBeCreatedIsRemembered) {
  Write(root_ / "tmp", "a file where the directory should be");
  Extraction extraction(dir_, kFakeTool);
  auto first = extraction.ToolPath();
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().Text().rfind("create sumatra dir: mkdir " + dir_.string() + ": ", 0), 0u)
      << first.error().Text();
  fs::remove(root_ / "tmp");
  EXPECT_EQ(extraction.ToolPath().error().Text(), first.error().Text());
}

TEST_F(ExtractionTest, ConcurrentCallersShareOneExtraction) {
  Extraction extraction(dir_, kFakeTool);
  std::vector<std::string> paths(8);
  {
    std::vector<std::jthread> threads;
    for (auto& path : paths) {
      threads.emplace_back([&] { path = *extraction.ToolPath(); });
    }
  }
  for (const auto& path : paths) EXPECT_EQ(path, tool_.string());
  EXPECT_EQ(Read(tool_), kFakeTool);
}

TEST_F(ExtractionTest, PrintRunsTheToolWithSeparateArguments) {
  const std::string image = RunnableImage();  // the extraction keeps a view of it
  Extraction extraction(dir_, image);
  auto printed = PrintWithTool(Context(), extraction, "/tmp/orvi-print-1.pdf", "Office Laser", 2);
  ASSERT_TRUE(printed.ok()) << printed.error().Text();
  EXPECT_EQ(Read(tool_.string() + ".args"),
            "-silent\n-print-settings\nfit,2x\n-print-to\nOffice Laser\n/tmp/orvi-print-1.pdf\n");

  Write(tool_.string() + ".status", "3");
  auto failed = PrintWithTool(Context(), extraction, "/tmp/b.pdf", "", 1);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text(), "exit status 3");
  EXPECT_TRUE(failed.error().Is(process::kErrExitStatus));
  EXPECT_EQ(Read(tool_.string() + ".args"),
            "-silent\n-print-settings\nfit,1x\n-print-to-default\n/tmp/b.pdf\n");
}

TEST_F(ExtractionTest, AToolThatCannotStartIsReported) {
  if (emulation::UnderQemuUser()) GTEST_SKIP() << "qemu-user reports a failed start as exit 127";
  const std::string image = RunnableImage();  // the extraction keeps a view of it
  Extraction extraction(dir_, image);
  ASSERT_TRUE(extraction.ToolPath().ok());
  // Replaced after the extraction, which is not made again: what runs is no program.
  Write(tool_, "no program");
  fs::permissions(tool_, fs::perms::owner_read | fs::perms::owner_write);
  auto failed = PrintWithTool(Context(), extraction, "/tmp/a.pdf", "", 1);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text().rfind("start " + tool_.string() + ": ", 0), 0u)
      << failed.error().Text();
}

}  // namespace
}  // namespace valdry::actions::print_tool
