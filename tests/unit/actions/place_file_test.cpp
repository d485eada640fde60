/*
 * Drives PlaceFile end to end and checks the JSON it returns, the text of its errors and what is
 * left on disk. The action writes the content to the destination first; given both a file to read
 * back and a URL, it then pauses, reads that file and posts it. A failure in the later stages
 * therefore leaves the placed file in place. The fixture's Run goes through the action's default
 * HTTP client, while the last tests pass a fake client whose record of requests and body bytes
 * shows how far an exchange got.
 */
#include "actions/place_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/file.h"
#include "net/http/fake_http.h"

namespace valdry::actions {
namespace {

namespace fs = std::filesystem;

// PlaceFile with a pause that only counts, in a private directory. The exchanges with a
// real server are in the black-box tests.
class PlaceFileTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep tests apart when several run at once in
    // separate processes.
    dir_ =
        fs::temp_directory_path() / ("valdry-place-test-" + std::to_string(::getpid()) + "-" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    // A leftover directory from an earlier run with the same process id would break the checks for
    // an empty directory.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Each call builds a new action, but the pauses add up in the fixture, so a test with several
  // cases checks the total.
  Result<Json> Run(Json payload) {
    PlaceFile action([this] { ++pauses_; });
    return action.Execute(Context(), payload);
  }
  std::string Path(const char* name) const { return (dir_ / name).string(); }
  // Dereferences the result unchecked, so the file must exist and be readable.
  static std::string Read(const std::string& path) { return *file::ReadAll(path); }

  fs::path dir_;
  int pauses_ = 0;
};

TEST_F(PlaceFileTest, WritesTheContentAsItIsAndSucceedsWithTrue) {
  // The mode check below needs a known mask: 0666 with 022 masked out gives 0644. The old mask is
  // put back before the first ASSERT, which would leave the function early.
  const auto old_mask = ::umask(022);  // mode_t here, int in mingw
  // Each part would change under some kind of conversion: a CRLF, a backslash escape spelled out
  // as text, a two-byte UTF-8 character and embedded JSON.
  const std::string content = "line 1\r\n\\u00e9 \xc3\xa9 {\"not\": \"decoded\"}";
  auto result = Run({{"destination_path", Path("out.txt")}, {"content", content}});
  ::umask(old_mask);
  ASSERT_TRUE(result.ok()) << result.error().Text();
  EXPECT_EQ(*result, Json(true));
  EXPECT_EQ(Read(Path("out.txt")), content);
  struct stat st {};
  ::stat(Path("out.txt").c_str(), &st);
#ifndef _WIN32  // Windows files have no mode bits
  EXPECT_EQ(st.st_mode & 0777, 0644u);
#endif
  EXPECT_EQ(pauses_, 0);
}

TEST_F(PlaceFileTest, MissingOrMistypedContentTruncatesToAnEmptyFile) {
  for (const Json& content : {Json(), Json(42), Json::array({"a"})}) {
    // The old contents make an untouched file distinguishable from a truncated one. The temporary
    // stream closes at the end of the statement, so the bytes are on disk before the action runs.
    std::ofstream(Path("existing")) << "old contents";
    Json payload = {{"destination_path", Path("existing")}};
    // The null case stands for a missing key, so it is left out of the payload; 42 and the array
    // are sent as they are.
    if (!content.is_null()) payload["content"] = content;
    auto result = Run(payload);
    ASSERT_TRUE(result.ok()) << result.error().Text();
    EXPECT_EQ(*result, Json(true));
    EXPECT_EQ(Read(Path("existing")), "");
  }
}

TEST_F(PlaceFileTest, ADestinationIsRequired) {
  for (const char* payload :
       {R"({})", R"({"destination_path": ""})", R"({"destination_path": 5, "content": "x"})"}) {
    auto result = Run(Json::parse(payload));
    ASSERT_FALSE(result.ok()) << payload;
    EXPECT_EQ(result.error().Text(), "destination_path is required");
    // The error comes from the check itself and wraps no other, unlike a failed open, which
    // carries a cause.
    EXPECT_EQ(result.error().Cause(), nullptr);
  }
  // Even the last payload, which has content, must be refused before anything is written.
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(PlaceFileTest, ADestinationInAMissingDirectoryFails) {
  auto result = Run({{"destination_path", Path("missing/out.txt")}, {"content", "x"}});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().Text(),
            "write file: open " + Path("missing/out.txt") + ": No such file or directory");
  ASSERT_NE(result.error().Cause(), nullptr);
  // The action does not create parent directories.
  EXPECT_FALSE(fs::exists(Path("missing")));
}

TEST_F(PlaceFileTest, ReadBackNeedsBothTheFileAndTheUrl) {
  // Only the file, only the URL, then both with a number as the URL, which counts as absent. In
  // each case the action stops after the write and succeeds without a pause, though a post to port
  // 1 would fail.
  for (const Json& extra :
       {Json{{"read_from", Path("out.txt")}}, Json{{"post_url", "http://127.0.0.1:1/"}},
        Json{{"read_from", Path("out.txt")}, {"post_url", 7}}}) {
    Json payload = {{"destination_path", Path("out.txt")}, {"content", "x"}};
    payload.update(extra);
    auto result = Run(payload);
    ASSERT_TRUE(result.ok()) << result.error().Text();
    EXPECT_EQ(*result, Json(true));
  }
  EXPECT_EQ(pauses_, 0);
}

TEST_F(PlaceFileTest, FailuresAfterThePauseKeepThePlacedFile) {
  const struct {
    const char* read_from;
    const char* url;
    std::string error;
  } cases[] = {
      {"missing", "http://127.0.0.1:1/",
       "read back: open " + Path("missing") + ": No such file or directory"},
      {"out.txt", "ftp://127.0.0.1/", R"(post response: unsupported protocol scheme "ftp")"},
#ifdef _WIN32  // WinHTTP's words for the refused connection
      {"out.txt", "http://127.0.0.1:1/", "post response: winhttp send: cannot connect"},
#else
      {"out.txt", "http://127.0.0.1:1/", "post response: Failed to connect to 127.0.0.1 port 1"},
#endif
  };
  for (const auto& c : cases) {
    auto result = Run({{"destination_path", Path("out.txt")},
                       {"content", "placed"},
                       {"read_from", Path(c.read_from)},
                       {"post_url", c.url}});
    ASSERT_FALSE(result.ok());
    // Searching backwards from position 0 can match only at the start, so this compares a prefix
    // and leaves the rest of the library's message free.
    EXPECT_EQ(result.error().Text().rfind(c.error, 0), 0u) << result.error().Text();
    EXPECT_EQ(Read(Path("out.txt")), "placed");
  }
  // One pause for each of the three cases: the pause comes before the read-back and before the
  // URL's scheme is judged.
  EXPECT_EQ(pauses_, 3);
}

// The read-back holds the file whole and posts it: only a regular file of at most 64 MiB.
#ifdef _WIN32
TEST_F(PlaceFileTest, ReadBackTakesOnlyABoundedRegularFile) {
  GTEST_SKIP() << "needs a FIFO and /dev/zero";
}
#else
TEST_F(PlaceFileTest, ReadBackTakesOnlyABoundedRegularFile) {
  ASSERT_EQ(::mkfifo(Path("pipe").c_str(), 0600), 0);  // opening it must not wait for a writer
  fs::create_directory(Path("dir"));
  { std::ofstream big(Path("big")); }
  // One byte over the limit of 67108864.
  fs::resize_file(Path("big"), (64u << 20) + 1);  // sparse: nothing is written
  const struct {
    std::string read_from;
    std::string error;
  } cases[] = {
      {"/dev/zero", "read back: /dev/zero is not a regular file"},
      {Path("pipe"), "read back: " + Path("pipe") + " is not a regular file"},
      {Path("dir"), "read back: " + Path("dir") + " is not a regular file"},
      {Path("big"), "read back: " + Path("big") + " is larger than 67108864 bytes"},
  };
  // Answers each request with a default reply and records it, so a refused file can be shown to
  // have caused no request.
  auto client = std::make_shared<net::http::testing::FakeClient>(
      [](const net::http::Request&) -> Result<net::http::testing::Reply> {
        return net::http::testing::Reply{};
      });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.read_from);
    PlaceFile action([] {}, client);
    // No content is given, so out.txt is written empty; only the read-back source decides the
    // outcome.
    auto result = action.Execute(Context(), {{"destination_path", Path("out.txt")},
                                             {"read_from", c.read_from},
                                             {"post_url", "http://127.0.0.1:1/"}});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().Text(), c.error);
  }
  EXPECT_TRUE(client->Requests().empty());

  // A file of exactly the limit is posted.
  fs::resize_file(Path("big"), 64u << 20);
  PlaceFile action([] {}, client);
  auto result = action.Execute(Context(), {{"destination_path", Path("out.txt")},
                                           {"read_from", Path("big")},
                                           {"post_url", "http://127.0.0.1:1/"}});
  ASSERT_TRUE(result.ok()) << result.error().Text();
  ASSERT_EQ(client->Requests().size(), 1u);
  // The limit is inclusive, and the whole file arrives as the request body.
  EXPECT_EQ(client->Requests()[0].body->size(), 64u << 20);
}
#endif

// What each way an HTTP exchange can go wrong reads as.
TEST_F(PlaceFileTest, HttpFailureTexts) {
  using net::http::testing::Reply;
  const struct {
    const char* url;
    Result<Reply> reply;
    std::string error;
  } cases[] = {
      // Only a malformed URL is a request that cannot be built.
      {"http://", Reply{}, "parse url ..."},
      {"ftp://127.0.0.1/up", Reply{}, R"(post response: unsupported protocol scheme "ftp")"},
      {"http://127.0.0.1/up", Error("connection refused", std::string(net::http::kErrTransport)),
       "post response: connection refused"},
      // The status is judged before the body: another answer's body is not read.
      {"http://127.0.0.1/up", Reply{201, "created"}, "post returned 201"},
      {"http://127.0.0.1/up", Reply{500, std::string(3 << 20, 'x')}, "post returned 500"},
      // A 200 answer whose body breaks off: the read error, unchanged.
      {"http://127.0.0.1/up", Reply{200, "{", "connection reset by peer"},
       "connection reset by peer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // The handler holds a reference to the current case, which is valid because the client is used
    // only within this iteration.
    auto client = std::make_shared<net::http::testing::FakeClient>(
        [&c](const net::http::Request&) { return c.reply; });
    PlaceFile action([] {}, client);
    // The action reads back the file it has just placed, so that step succeeds and the error comes
    // from the URL or the exchange.
    auto result = action.Execute(Context(), {{"destination_path", Path("out.txt")},
                                             {"content", "placed"},
                                             {"read_from", Path("out.txt")},
                                             {"post_url", c.url}});
    ASSERT_FALSE(result.ok());
    // A trailing "..." marks an expectation that is only a prefix: "parse url ..." is cut by three
    // characters to "parse url " before the comparison.
    if (c.error.ends_with("...")) {
      EXPECT_EQ(result.error().Text().rfind(c.error.substr(0, c.error.size() - 3), 0), 0u)
          << result.error().Text();
    } else {
      EXPECT_EQ(result.error().Text(), c.error);
    }
    if (c.error.starts_with("post returned")) {
      // Not one byte of the body was taken, neither of the short 201 answer nor of the 3 MiB one.
      EXPECT_EQ(client->BodyBytes(), 0u);
    }
  }
}

}  // namespace
}  // namespace valdry::actions
