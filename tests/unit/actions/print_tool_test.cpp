#include "actions/print_tool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "common/file.h"
#include "common/process.h"

#include "skip_on_windows.h"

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

TEST_F(ExtractionTest, AFileOfTheSameSizeIsUsedAsItIs) {
  fs::create_directories(dir_);
  const std::string same_size(kFakeTool.size(), 'x');
  Write(tool_, same_size);
  Extraction extraction(dir_, kFakeTool);
  ASSERT_TRUE(extraction.ToolPath().ok());
  EXPECT_EQ(Read(tool_), same_size);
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
#ifdef _WIN32  // Windows refuses to open a folder as a file
  EXPECT_EQ(first.error().Text(),
            "write sumatra exe: open " + tool_.string() + ": Permission denied");
#else
  EXPECT_EQ(first.error().Text(), "write sumatra exe: open " + tool_.string() + ": Is a directory");
#endif
  fs::remove(tool_);  // the obstacle is gone, but no new attempt is made
  auto later = extraction.ToolPath();
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().Text(), first.error().Text());
  EXPECT_FALSE(fs::exists(tool_));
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
  VALDRY_SKIP_ON_WINDOWS("the fake tool is a POSIX shell script");
  Extraction extraction(dir_, kFakeTool);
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
  // Same size as the image, so it is used as it is, but it is no program.
  fs::create_directories(dir_);
  Write(tool_, std::string(kFakeTool.size(), 'x'));
  fs::permissions(tool_, fs::perms::owner_read | fs::perms::owner_write);
  Extraction extraction(dir_, kFakeTool);
  auto failed = PrintWithTool(Context(), extraction, "/tmp/a.pdf", "", 1);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text().rfind("start " + tool_.string() + ": ", 0), 0u)
      << failed.error().Text();
}

}  // namespace
}  // namespace valdry::actions::print_tool
