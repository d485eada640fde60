/*
 * Checks the helpers that read copies and printer from a payload, the PDF check, and Print as a
 * whole with a substitute for the real print step. Print downloads the URL into a temporary file,
 * passes its path to the step and removes the file afterwards. The fixture points the temporary
 * directory variable at a directory of its own, so an empty directory after Execute proves the
 * cleanup, and a counter tells whether the step was reached. SetUp and TearDown must change and
 * restore that variable in a fixed order, since the process shares it.
 */
#include "actions/print.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>

#include "actions/print_step.h"
#include "common/file.h"
#include "net/http/fake_http.h"

namespace valdry::actions {
namespace {

namespace fs = std::filesystem;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Zero and negative counts pass through as they are, so a caller cannot take the result to be
// positive. Numbers beyond the signed 64-bit range saturate: 1e30 gives the maximum, and so does
// 18446744073709551615, which fits only an unsigned integer.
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

// An empty result stands for the default printer, whether the name is blank, not a string or
// missing.
TEST(PrinterFrom, TrimmedAndEmptyForTheDefault) {
  EXPECT_EQ(PrinterFrom(Json{{"printer", "  Office Laser \t"}}), "Office Laser");
  EXPECT_EQ(PrinterFrom(Json{{"printer", "   "}}), "");
  EXPECT_EQ(PrinterFrom(Json{{"printer", 5}}), "");
  EXPECT_EQ(PrinterFrom(Json::object()), "");
}

// The variable that names the temporary directory (Windows reads TMP first).
#ifdef _WIN32
constexpr const char* kTempDirVariable = "TMP";
#else
constexpr const char* kTempDirVariable = "TMPDIR";
#endif

// Runs Print with a print step that records its call, in a private temporary directory.
class PrintTest : public testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv(kTempDirVariable);
    // Copied into a string because the pointer from getenv may not survive the setenv below. An
    // unset variable stays distinct from one set to an empty value.
    old_tmpdir_ = old ? std::optional<std::string>(old) : std::nullopt;
    // This must come before the variable is changed, since temp_directory_path reads it. The name
    // holds only the process id, so tests in one process use the same path one after another.
    dir_ = fs::temp_directory_path() / ("valdry-print-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    ::setenv(kTempDirVariable, dir_.string().c_str(), 1);
  }
  void TearDown() override {
    // Without this the next SetUp would ask for a temporary directory that has just been removed.
    if (old_tmpdir_) {
      ::setenv(kTempDirVariable, old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv(kTempDirVariable);
    }
    fs::remove_all(dir_);
  }

  // Without an argument the real shared client is used, so those tests reach the network stack.
  // The step captures the fixture, which must outlive the returned Print.
  Print MakePrint(std::shared_ptr<net::http::Client> client = net::http::SharedClient()) {
    return Print(
        [this](const Context&, const std::string&, const std::string&, std::int64_t) {
          ++steps_;
          return Ok();
        },
        std::move(client));
  }
  bool TempDirEmpty() const { return fs::is_empty(dir_); }

  fs::path dir_;
  std::optional<std::string> old_tmpdir_;
  // Stays at zero when Print gives up before the print step.
  int steps_ = 0;
};

TEST_F(PrintTest, ARequestWithoutUsableUrlIsIgnoredWithAConsoleLine) {
  // The line tells a missing url from one that is present but empty, null or not a string. The
  // payload is shown with its keys sorted, so copies comes before printer, and null reads as
  // <nil>.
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
    // Ends the capture before any ASSERT can leave the function with stdout still redirected.
    EXPECT_EQ(GetCapturedStdout(), c.line);
    ASSERT_TRUE(result.ok()) << result.error().Text();
    // An ignored request counts as a success and returns its payload unchanged.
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
#ifdef _WIN32
      {"::not a url", R"(parse url "::not a url": missing scheme)"},
#else
      {"::not a url", R"(parse url "::not a url": Bad scheme)"},
#endif
      // Another scheme than http or https fails to download.
      {"file:///etc/passwd", R"(download pdf: unsupported protocol scheme "file")"},
  // Nothing listens on port 1 of the loopback address.
#ifdef _WIN32  // WinHTTP's words for the refused connection
      {"http://127.0.0.1:1/doc.pdf", "download pdf: winhttp send: cannot connect"},
#else
      {"http://127.0.0.1:1/doc.pdf", "download pdf: Failed to connect to 127.0.0.1 port 1"},
#endif
  };
  for (const auto& c : cases) {
    auto result = MakePrint().Execute(Context(), Json{{"url", c.url}});
    ASSERT_FALSE(result.ok()) << c.url;
    // Only the start is compared, because the library may add details after it.
    EXPECT_EQ(result.error().Text().rfind(c.error, 0), 0u) << result.error().Text();
    EXPECT_TRUE(TempDirEmpty()) << c.url;
  }
  EXPECT_EQ(steps_, 0);
}

// What each way the download can go wrong reads as; the temporary file is gone every time.
TEST_F(PrintTest, DownloadFailureTexts) {
  using net::http::testing::Reply;
  const struct {
    const char* url;
    Result<Reply> reply;
    const char* error;
  } cases[] = {
      {"http://", Reply{}, R"(parse url "http://": )"},
      {"ftp://127.0.0.1/doc.pdf", Reply{}, R"(download pdf: unsupported protocol scheme "ftp")"},
      {"http://127.0.0.1/doc.pdf",
       Error("connection refused", std::string(net::http::kErrTransport)),
       "download pdf: connection refused"},
      // The body of an answer breaks off while it is copied into the file.
      {"http://127.0.0.1/doc.pdf", Reply{200, "%PDF-1.4", "connection reset by peer"},
       "write pdf: connection reset by peer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto client = std::make_shared<net::http::testing::FakeClient>(
        [&c](const net::http::Request&) { return c.reply; });
    // The prefix shows the stage that failed: a request that gets no answer reads as "download
    // pdf", while a body that breaks off after "%PDF-1.4" reads as "write pdf".
    auto result = MakePrint(client).Execute(Context(), Json{{"url", c.url}});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().Text().rfind(c.error, 0), 0u) << result.error().Text();
    // In the last case some of the body had already arrived, so the half-written file must be
    // removed too.
    EXPECT_TRUE(TempDirEmpty());
  }
  EXPECT_EQ(steps_, 0);
}

#ifdef VALDRY_TEST_HOOKS
// A download that passes the limit stops there, names it, and leaves no file behind.
TEST_F(PrintTest, ADownloadStopsAtTheLimit) {
  ::setenv("VALDRY_TEST_MAX_PDF_BYTES", "100000", 1);
  auto client = std::make_shared<net::http::testing::FakeClient>(
      [](const net::http::Request&) -> Result<net::http::testing::Reply> {
        // The body is 300008 bytes, about three times the limit set above.
        return net::http::testing::Reply{200, "%PDF-1.4" + std::string(300'000, '0')};
      });
  auto result = MakePrint(client).Execute(Context(), Json{{"url", "http://127.0.0.1/doc.pdf"}});
  ::unsetenv("VALDRY_TEST_MAX_PDF_BYTES");
  // The limit variable is unset before this, so a failed assertion cannot pass it on to later
  // tests.
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().Text(), "download pdf: response body larger than 100000 bytes");
  // The client handed over less than the full body, so the download was cut short rather than
  // measured at the end.
  EXPECT_LT(client->BodyBytes(), 300'000u);
  EXPECT_TRUE(TempDirEmpty());
  EXPECT_EQ(steps_, 0);
}
#endif

// The status is not examined: whatever body arrives is handed to the print step, which
// refuses what is not a PDF document.
TEST_F(PrintTest, AnyAnswersBodyReachesThePrintStep) {
  auto client = std::make_shared<net::http::testing::FakeClient>(
      [](const net::http::Request&) -> Result<net::http::testing::Reply> {
        return net::http::testing::Reply{404, "<html>not found</html>"};
      });
  std::string seen;
  Print print(
      [&](const Context&, const std::string& path, const std::string&, std::int64_t) {
        // Has to be read inside the step, because the file is gone once Execute returns.
        seen = *file::ReadAll(path);
        return CheckIsPdf(path);
      },
      client);
  auto result = print.Execute(Context(), Json{{"url", "http://127.0.0.1/doc.pdf"}});
  EXPECT_EQ(seen, "<html>not found</html>");
  ASSERT_FALSE(result.ok());
  // The step's error comes back without a prefix. It quotes the first 16 bytes of the 22-byte
  // body, which ends the excerpt at the "<" of the closing tag.
  EXPECT_EQ(result.error().Text(), R"(not a PDF document (it begins "<html>not found<"))");
  EXPECT_TRUE(TempDirEmpty());
}

TEST(CheckIsPdf, OnlyTheMagicAtTheStartCounts) {
  const auto dir = fs::temp_directory_path() / ("valdry-pdf-check-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // Five bytes, "%PDF-", are enough; four are not, and a leading space spoils the match. The
  // binary case gives its length, 8, because the string starts with a NUL, and splits the literal
  // so that the "b" is not read as part of the hex escape. Unprintable bytes appear as \x00 in the
  // error.
  const struct {
    std::string contents;
    const char* error;  // empty: accepted
  } cases[] = {
      {"%PDF-1.7\n%\xe2\xe3\n1 0 obj", ""},
      {"%PDF-", ""},
      {"", R"(not a PDF document (it begins ""))"},
      {"%PDF", R"(not a PDF document (it begins "%PDF"))"},
      {" %PDF-1.4", R"(not a PDF document (it begins " %PDF-1.4"))"},
      {std::string("\x00\x01"
                   "binary",
                   8),
       R"(not a PDF document (it begins "\x00\x01binary"))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.contents);
    const auto path = (dir / "doc.pdf").string();
    // Each case overwrites the same file. Binary mode keeps newlines as they are, and the
    // temporary stream closes before the check opens the file.
    std::ofstream(path, std::ios::binary) << c.contents;
    auto checked = CheckIsPdf(path);
    if (c.error[0] == '\0') {
      EXPECT_TRUE(checked.ok()) << checked.error().Text();
    } else {
      ASSERT_FALSE(checked.ok());
      EXPECT_EQ(checked.error().Text(), c.error);
    }
  }
  // A file that cannot be opened is an error as well, not an empty document.
  EXPECT_FALSE(CheckIsPdf((dir / "missing.pdf").string()).ok());
  fs::remove_all(dir);
}

TEST_F(PrintTest, ATemporaryFileThatCannotBeCreatedIsReported) {
  ::setenv(kTempDirVariable, (dir_ / "missing").string().c_str(), 1);
  // The URL would be refused too, but the error is about the file, so the temporary file is
  // created before a connection failure can be reported.
  auto result = MakePrint().Execute(Context(), Json{{"url", "http://127.0.0.1:1/x.pdf"}});
  ASSERT_FALSE(result.ok());
  const std::string prefix =
      "create temp file: open " + (dir_ / "missing" / "orvi-print-").string();
  // The name has a varying part between "orvi-print-" and ".pdf", so the text before it and the
  // text after it are checked separately.
  EXPECT_EQ(result.error().Text().rfind(prefix, 0), 0u) << result.error().Text();
  EXPECT_NE(result.error().Text().find(".pdf: No such file or directory"), std::string::npos);
}

}  // namespace
}  // namespace valdry::actions
