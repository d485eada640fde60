#include "actions/place_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/file.h"

namespace valdry::actions {
namespace {

namespace fs = std::filesystem;

// PlaceFile with a pause that only counts, in a private directory. The exchanges with a
// real server are in the black-box tests.
class PlaceFileTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ =
        fs::temp_directory_path() / ("valdry-place-test-" + std::to_string(::getpid()) + "-" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  Result<Json> Run(Json payload) {
    PlaceFile action([this] { ++pauses_; });
    return action.Execute(Context(), payload);
  }
  std::string Path(const char* name) const { return (dir_ / name).string(); }
  static std::string Read(const std::string& path) { return *file::ReadAll(path); }

  fs::path dir_;
  int pauses_ = 0;
};

TEST_F(PlaceFileTest, WritesTheContentAsItIsAndSucceedsWithTrue) {
  const mode_t old_mask = ::umask(022);
  const std::string content = "line 1\r\n\\u00e9 \xc3\xa9 {\"not\": \"decoded\"}";
  auto result = Run({{"destination_path", Path("out.txt")}, {"content", content}});
  ::umask(old_mask);
  ASSERT_TRUE(result.ok()) << result.error().Text();
  EXPECT_EQ(*result, Json(true));
  EXPECT_EQ(Read(Path("out.txt")), content);
  struct stat st {};
  ::stat(Path("out.txt").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(pauses_, 0);
}

TEST_F(PlaceFileTest, MissingOrMistypedContentTruncatesToAnEmptyFile) {
  for (const Json& content : {Json(), Json(42), Json::array({"a"})}) {
    std::ofstream(Path("existing")) << "old contents";
    Json payload = {{"destination_path", Path("existing")}};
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
    EXPECT_EQ(result.error().Cause(), nullptr);
  }
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(PlaceFileTest, ADestinationInAMissingDirectoryFails) {
  auto result = Run({{"destination_path", Path("missing/out.txt")}, {"content", "x"}});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().Text(),
            "write file: open " + Path("missing/out.txt") + ": No such file or directory");
  ASSERT_NE(result.error().Cause(), nullptr);
  EXPECT_FALSE(fs::exists(Path("missing")));
}

TEST_F(PlaceFileTest, ReadBackNeedsBothTheFileAndTheUrl) {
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
      {"out.txt", "ftp://127.0.0.1/", R"(unsupported protocol scheme "ftp")"},
      {"out.txt", "http://127.0.0.1:1/", "post response: Failed to connect to 127.0.0.1 port 1"},
  };
  for (const auto& c : cases) {
    auto result = Run({{"destination_path", Path("out.txt")},
                       {"content", "placed"},
                       {"read_from", Path(c.read_from)},
                       {"post_url", c.url}});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().Text().rfind(c.error, 0), 0u) << result.error().Text();
    EXPECT_EQ(Read(Path("out.txt")), "placed");
  }
  EXPECT_EQ(pauses_, 3);
}

}  // namespace
}  // namespace valdry::actions
