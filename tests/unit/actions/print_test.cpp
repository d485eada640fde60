#include "actions/print.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <limits>

namespace valdry::actions {
namespace {

namespace fs = std::filesystem;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

TEST(CopiesFrom, NumbersTruncateTowardZeroAndOtherKindsGiveOne) {
  const struct {
    const char* payload;
    std::int64_t want;
  } cases[] = {
      {R"({"copies": 2.9})", 2},
      {R"({"copies": -0.5})", 0},
      {R"({"copies": -2.5})", -2},
      {R"({"copies": 0})", 0},
      {R"({"copies": 7})", 7},
      {R"({"copies": "3"})", 1},
      {R"({"copies": true})", 1},
      {R"({"copies": null})", 1},
      {R"({"copies": [2]})", 1},
      {R"({})", 1},
      {R"({"copies": 1e30})", std::numeric_limits<std::int64_t>::max()},
      {R"({"copies": -1e30})", std::numeric_limits<std::int64_t>::min()},
      {R"({"copies": 18446744073709551615})", std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& c : cases) EXPECT_EQ(CopiesFrom(Json::parse(c.payload)), c.want) << c.payload;
}

TEST(PrinterFrom, TrimmedAndEmptyForTheDefault) {
  EXPECT_EQ(PrinterFrom(Json{{"printer", "  Office Laser \t"}}), "Office Laser");
  EXPECT_EQ(PrinterFrom(Json{{"printer", "   "}}), "");
  EXPECT_EQ(PrinterFrom(Json{{"printer", 5}}), "");
  EXPECT_EQ(PrinterFrom(Json::object()), "");
}

// Runs Print with a print step that records its call, in a private temporary directory.
class PrintTest : public testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TMPDIR");
    old_tmpdir_ = old ? std::optional<std::string>(old) : std::nullopt;
    dir_ = fs::temp_directory_path() / ("valdry-print-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    ::setenv("TMPDIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    fs::remove_all(dir_);
  }

  Print MakePrint() {
    return Print([this](const Context&, const std::string&, const std::string&, std::int64_t) {
      ++steps_;
      return Ok();
    });
  }
  bool TempDirEmpty() const { return fs::is_empty(dir_); }

  fs::path dir_;
  std::optional<std::string> old_tmpdir_;
  int steps_ = 0;
};

TEST_F(PrintTest, ARequestWithoutUsableUrlIsIgnoredWithAConsoleLine) {
  const struct {
    const char* payload;
    const char* line;
  } cases[] = {
      {R"({})", "Print (no url): map[]\n"},
      {R"({"printer": "HP", "copies": 2})", "Print (no url): map[copies:2 printer:HP]\n"},
      {R"({"url": ""})", "Print (empty url): map[url:]\n"},
      {R"({"url": 5})", "Print (empty url): map[url:5]\n"},
      {R"({"url": null, "z": {"b": 1, "a": "x"}})",
       "Print (empty url): map[url:<nil> z:map[a:x b:1]]\n"},
  };
  for (const auto& c : cases) {
    const Json payload = Json::parse(c.payload);
    CaptureStdout();
    auto result = MakePrint().Execute(Context(), payload);
    EXPECT_EQ(GetCapturedStdout(), c.line);
    ASSERT_TRUE(result.ok()) << result.error().Text();
    EXPECT_EQ(*result, payload);
  }
  EXPECT_EQ(steps_, 0);
  EXPECT_TRUE(TempDirEmpty());
}

TEST_F(PrintTest, FailuresBeforeThePrintStepLeaveNoTemporaryFile) {
  const struct {
    const char* url;
    const char* error;
  } cases[] = {
      // The request cannot be built: its error, unchanged.
      {"file:///etc/passwd", R"(unsupported protocol scheme "file")"},
      {"::not a url", R"(parse url "::not a url": Bad scheme)"},
      // Nothing listens on port 1 of the loopback address.
      {"http://127.0.0.1:1/doc.pdf", "download pdf: Failed to connect to 127.0.0.1 port 1"},
  };
  for (const auto& c : cases) {
    auto result = MakePrint().Execute(Context(), Json{{"url", c.url}});
    ASSERT_FALSE(result.ok()) << c.url;
    EXPECT_EQ(result.error().Text().rfind(c.error, 0), 0u) << result.error().Text();
    EXPECT_TRUE(TempDirEmpty()) << c.url;
  }
  EXPECT_EQ(steps_, 0);
}

TEST_F(PrintTest, ATemporaryFileThatCannotBeCreatedIsReported) {
  ::setenv("TMPDIR", (dir_ / "missing").c_str(), 1);
  auto result = MakePrint().Execute(Context(), Json{{"url", "http://127.0.0.1:1/x.pdf"}});
  ASSERT_FALSE(result.ok());
  const std::string prefix =
      "create temp file: open " + (dir_ / "missing").string() + "/orvi-print-";
  EXPECT_EQ(result.error().Text().rfind(prefix, 0), 0u) << result.error().Text();
  EXPECT_NE(result.error().Text().find(".pdf: No such file or directory"), std::string::npos);
}

}  // namespace
}  // namespace valdry::actions
