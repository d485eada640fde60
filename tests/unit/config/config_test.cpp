/*
 * Tests the stored device record in three layers: its JSON text, the file under the data home, and
 * the rule that finds the data home. A static initialiser points XDG_DATA_HOME at a directory of
 * this process before any test runs, so the user's own files are not touched. The file tests each
 * use application names of their own, which become separate directories below "orvi", so they need
 * no fixed order. One more test kills a saving child process to check that a save is all or
 * nothing.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <map>
#include <random>

namespace valdry::config {
namespace {

namespace fs = std::filesystem;

// Every test of this binary works under one private data home, fixed before first use.
const fs::path kHome = [] {
  // The process id in the name keeps two runs at the same time apart.
  fs::path home = fs::temp_directory_path() / ("valdry-config-test-" + std::to_string(getpid()));
  fs::create_directories(home);
  // The last argument, 1, replaces a value the user may already have set.
  setenv("XDG_DATA_HOME", home.string().c_str(), 1);
  return home;
}();

std::string ReadFile(const fs::path& path) {
  // Binary mode keeps the bytes as they are, so line ends compare exactly. A file that cannot be
  // opened reads as empty text.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void WriteFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the tested code opens the file.
  std::ofstream(path, std::ios::binary) << text;
}

// An empty short_code is left out with its comma, not written as "", and no newline follows the
// closing brace.
TEST(Encode, ExactFileForm) {
  EXPECT_EQ(Encode(Store{"dev-1", "user", "pa\"ss", "AB12"}),
            "{\n  \"id\": \"dev-1\",\n  \"username\": \"user\",\n  \"password\": \"pa\\\"ss\",\n"
            "  \"short_code\": \"AB12\"\n}");
  EXPECT_EQ(Encode(Store{"dev-1", "user", "pass", ""}),
            "{\n  \"id\": \"dev-1\",\n  \"username\": \"user\",\n  \"password\": \"pass\"\n}");
}

// A missing or null member stays empty and an unknown one is ignored. A member of the wrong type,
// a value that is not an object, and cut or empty text are errors.
TEST(Decode, FillsKnownMembersOnly) {
  struct Case {
    const char* text;
    bool ok;
    Store want;
  } cases[] = {
      {R"({"id":"a","username":"u","password":"p","short_code":"c"})", true, {"a", "u", "p", "c"}},
      {R"({"id":"a","username":"u"})", true, {"a", "u", "", ""}},
      {R"({"id":"a","extra":{"x":1},"password":null})", true, {"a", "", "", ""}},
      {R"({})", true, {}},
      {R"({"id":5})", false, {}},
      {R"([1,2])", false, {}},
      {R"({"id":"a")", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    auto got = Decode(c.text);
    ASSERT_EQ(got.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << c.text;
    }
  }
  // Text after the object is refused unless the caller asks for allow_trailing.
  EXPECT_FALSE(Decode(R"({"id":"a"} tail)").ok());
  EXPECT_TRUE(Decode(R"({"id":"a"} tail)", /*allow_trailing=*/true).ok());
}

TEST(Store, SaveLoadRoundTripWithOwnerOnlyMode) {
  const Store saved{"dev-2", "user", "secret", "XY"};
  ASSERT_TRUE(saved.Save("roundtrip").ok());
  const fs::path file = kHome / "orvi" / "roundtrip" / "orvi_mqtt.json";
  EXPECT_EQ(*Path("roundtrip"), file.string());
  EXPECT_EQ(ReadFile(file), Encode(saved));
#ifndef _WIN32  // Windows files have no mode bits
  struct stat info {};
  ASSERT_EQ(stat(file.c_str(), &info), 0);
  // The mask removes the file type bits that st_mode also holds.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
#endif
  auto loaded = Load("roundtrip");
  ASSERT_TRUE(loaded.ok()) << loaded.error().Text();
  EXPECT_EQ(*loaded, saved);

  // An empty claim code leaves the key out and loads back empty; no temporary files remain.
  ASSERT_TRUE((Store{"dev-2", "user", "secret", ""}).Save("roundtrip").ok());
  EXPECT_EQ(ReadFile(file).find("short_code"), std::string::npos);
  EXPECT_EQ(Load("roundtrip")->short_code, "");
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

TEST(Store, RewriteKeepsTheModeOfAnExistingFile) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows files have no mode bits";
#endif
  ASSERT_TRUE((Store{"a", "b", "c", ""}).Save("keepmode").ok());
  const std::string file = *Path("keepmode");
  // 0640 differs from the 0600 of a newly saved file, so a Save that replaces the file without
  // carrying its mode over would fail below.
  chmod(file.c_str(), 0640);
  ASSERT_TRUE((Store{"a", "b", "d", ""}).Save("keepmode").ok());
  struct stat info {};
  ASSERT_EQ(stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
}

TEST(Store, ExistsCreatesTheDirectoryAndRemoveIsIdempotent) {
  // Exists has a side effect: it creates the application's directory even when it answers false.
  // The next check depends on this call.
  EXPECT_FALSE(Exists("fresh"));
  EXPECT_TRUE(fs::is_directory(kHome / "orvi" / "fresh"));
  ASSERT_TRUE((Store{"a", "b", "c", ""}).Save("fresh").ok());
  EXPECT_TRUE(Exists("fresh"));
  EXPECT_TRUE(Remove("fresh").ok());
  EXPECT_TRUE(Remove("fresh").ok());
  EXPECT_FALSE(Exists("fresh"));
}

TEST(Store, LoadReportsBrokenFilesAndKeepsThem) {
  const fs::path file = kHome / "orvi" / "broken" / "orvi_mqtt.json";
  // Written directly, as Save would not produce such text. Exists looks only for the file, so it
  // answers true although Load fails, and Load must leave the file in place.
  WriteFile(file, "{not json");
  EXPECT_TRUE(Exists("broken"));
  EXPECT_FALSE(Load("broken").ok());
  EXPECT_TRUE(fs::exists(file));
  EXPECT_FALSE(Load("missing-app").ok());
}

TEST(Store, DirectoryThatCannotBeCreatedFailsEveryOperation) {
  // A plain file takes the place of the directory, so it can neither be used nor created. Exists
  // can only answer yes or no, so the failure shows as false.
  WriteFile(kHome / "orvi" / "blocked", "a file where the directory should be");
  EXPECT_FALSE(Path("blocked").ok());
  EXPECT_FALSE(Exists("blocked"));
  EXPECT_FALSE(Store{}.Save("blocked").ok());
  EXPECT_FALSE(Load("blocked").ok());
  EXPECT_FALSE(Remove("blocked").ok());
}

#ifndef _WIN32  // a child process that runs the same code needs fork
// A crash or power cut in the middle of Save must leave a loadable file: the old record or the
// new one. A child process saves in a tight loop and is killed at a random moment.
TEST(Store, SurvivesSigkillDuringSave) {
  // The two records differ in every field and in length, so a mixture or a cut file either fails
  // to parse or equals neither.
  const Store old_record{"dev-old", "user-old", std::string(3000, 'o'), "OLD"};
  const Store new_record{"dev-new", "user-new", std::string(5000, 'n'), ""};
  ASSERT_TRUE(old_record.Save("killed").ok());
  // The fixed seed repeats the same delays in every run; where the kill lands still depends on
  // scheduling.
  std::mt19937 random(42);
  for (int attempt = 0; attempt < 300; ++attempt) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The loop has no end, so the child never returns into the test framework; only the kill
      // below stops it.
      for (int i = 0;; ++i) (void)(i % 2 == 0 ? new_record : old_record).Save("killed");
    }
    // Up to 3 milliseconds, so the kill can land before the first save, between two saves or
    // within one.
    usleep(std::uniform_int_distribution<useconds_t>(0, 3000)(random));
    kill(child, SIGKILL);
    // Waits until the child is really gone; otherwise it could still be writing while Load reads,
    // and it would stay behind as a zombie.
    waitpid(child, nullptr, 0);
    auto loaded = Load("killed");
    ASSERT_TRUE(loaded.ok()) << "attempt " << attempt << ": " << loaded.error().Text();
    ASSERT_TRUE(*loaded == old_record || *loaded == new_record) << "attempt " << attempt;
  }
}

#endif

#ifdef _WIN32
TEST(ResolveDataHome, FollowsTheWindowsRule) {
  // The inner lambda captures nothing, so it reaches the value through a static. The value is
  // assigned separately because a static's initialiser runs only once.
  const auto resolve = [](const char* xdg) {
    static const char* value = nullptr;
    value = xdg;
    return ResolveDataHome([](const char* name) -> const char* {
      return std::string_view(name) == "XDG_DATA_HOME" ? value : nullptr;
    });
  };
  EXPECT_EQ(resolve("C:\\data"), "C:\\data");
  const std::string local = resolve(nullptr);
  EXPECT_FALSE(local.empty());  // the user's local application data folder
  EXPECT_EQ(resolve("relative\\dir"), local);
  EXPECT_EQ(resolve(""), local);
}
#else
// A relative or empty XDG_DATA_HOME counts as unset and gives way to HOME with .local/share added.
// With neither variable the result is empty.
TEST(ResolveDataHome, FollowsTheXdgRule) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* want;
  } cases[] = {
      {{{"XDG_DATA_HOME", "/data"}, {"HOME", "/home/u"}}, "/data"},
      {{{"XDG_DATA_HOME", "relative/dir"}, {"HOME", "/home/u"}}, "/home/u/.local/share"},
      {{{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.local/share"},
      {{{"HOME", "/home/u"}}, "/home/u/.local/share"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    static const std::map<std::string, std::string>* env = nullptr;
    // Set anew for each case. The pointers that lookup returns point into this map, which lives
    // longer than the call.
    env = &c.env;
    auto lookup = [](const char* name) -> const char* {
      auto it = env->find(name);
      return it == env->end() ? nullptr : it->second.c_str();
    };
    EXPECT_EQ(ResolveDataHome(lookup), c.want);
  }
}
#endif

}  // namespace
}  // namespace valdry::config
