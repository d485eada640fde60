/*
 * Checks the way from manifest text to the entry for one build. ParseManifest turns the JSON into
 * a Manifest with an entry per platform key, CurrentPlatform names the running build, and EntryFor
 * picks the matching entry. Parsing reports failure through its result, so ok() is checked before
 * any field is read.
 */
#include <gtest/gtest.h>

#include "updater/manifest.h"

namespace valdry::updater {
namespace {

TEST(ParseManifest, ReadsEveryEntryAndIgnoresOtherKeys) {
  // Parsing stops after the first complete JSON value, so the words behind the closing brace do no
  // harm.
  auto manifest = ParseManifest(R"({
    "version": "2.0.10", "notes": [1, 2],
    "windows": {"filename": "valdry.exe", "checksum": "AB", "size": 3},
    "darwin": {"filename": "valdry-mac"},
    "linux_amd64": {"filename": "valdry-amd64", "checksum": null},
    "linux_arm64": null,
    "linux_arm": {"filename": "valdry-arm", "checksum": "cd"}
  } and then some text)");
  ASSERT_TRUE(manifest.ok()) << manifest.error().Text();
  EXPECT_EQ(manifest->version, "2.0.10");
  EXPECT_EQ(manifest->windows.filename, "valdry.exe");
  EXPECT_EQ(manifest->windows.checksum, "AB");
  EXPECT_EQ(manifest->darwin.filename, "valdry-mac");
  // A missing checksum reads as empty, and so does a null entry such as linux_arm64 below.
  EXPECT_EQ(manifest->darwin.checksum, "");
  EXPECT_EQ(manifest->linux_amd64.filename, "valdry-amd64");
  EXPECT_EQ(manifest->linux_arm64.filename, "");
  EXPECT_EQ(manifest->linux_arm.filename, "valdry-arm");
  EXPECT_EQ(manifest->linux_arm.checksum, "cd");
}

TEST(ParseManifest, RefusesWhatIsNotAManifest) {
  // Null is accepted for an entry or a checksum, but a value of another kind refuses the whole
  // manifest, as does null in place of the manifest itself. The last text lacks its closing brace:
  // text after the object is ignored, a cut-off object is not.
  const char* bad[] = {
      "",
      "not json",
      "[1, 2]",
      "\"2.0.10\"",
      "null",
      R"({"version": 2})",
      R"({"version": "2.0.10", "windows": "valdry.exe"})",
      R"({"version": "2.0.10", "linux_amd64": {"filename": 5}})",
      R"({"version": "2.0.10", "linux_amd64": {"checksum": ["ab"]}})",
      R"({"version": "2.0.10")",
  };
  for (const char* text : bad) EXPECT_FALSE(ParseManifest(text).ok()) << text;
  auto wrong_kind = ParseManifest(R"({"windows": {"filename": 5}})");
  ASSERT_FALSE(wrong_kind.ok());
  // The message names the entry, then the quoted field.
  EXPECT_EQ(wrong_kind.error().Text(), "windows.\"filename\" is not a string");
}

TEST(EntryFor, ChoosesTheBuildsKey) {
  // Each entry gets its own filename, so a mix-up between keys shows in the result.
  Manifest manifest;
  manifest.windows.filename = "w";
  manifest.darwin.filename = "d";
  manifest.linux_amd64.filename = "la";
  manifest.linux_arm64.filename = "lr";
  manifest.linux_arm.filename = "l7";
  EXPECT_EQ(EntryFor(manifest, {"windows", "windows", "amd64"}).filename, "w");
  EXPECT_EQ(EntryFor(manifest, {"darwin", "darwin", "arm64"}).filename, "d");
  EXPECT_EQ(EntryFor(manifest, {"linux_amd64", "linux", "amd64"}).filename, "la");
  EXPECT_EQ(EntryFor(manifest, {"linux_arm64", "linux", "arm64"}).filename, "lr");
  EXPECT_EQ(EntryFor(manifest, {"linux_arm", "linux", "arm"}).filename, "l7");
  // A platform with an empty key gets an entry with an empty filename, not an error.
  EXPECT_EQ(EntryFor(manifest, {"", "linux", "386"}).filename, "");
}

// What the program built for this machine's architecture asks for (the ARM builds run this
// under qemu).
TEST(CurrentPlatform, NamesTheBuildsArchitectureInTheManifestsWords) {
#if defined(__linux__) && defined(__x86_64__)
  const Platform expected{"linux_amd64", "linux", "amd64"};
#elif defined(__linux__) && defined(__aarch64__)
  const Platform expected{"linux_arm64", "linux", "arm64"};
#elif defined(__linux__) && defined(__arm__)
  const Platform expected{"linux_arm", "linux", "arm"};
#elif defined(_WIN32)
  // This branch does not look at the architecture: amd64 is expected of every Windows build.
  const Platform expected{"windows", "windows", "amd64"};
#else
  GTEST_SKIP() << "no expectation for this platform";
  // Never reached, as the skip returns first, but the comparisons below need the name to compile.
  const Platform expected{};
#endif
  EXPECT_EQ(CurrentPlatform().key, expected.key);
  EXPECT_EQ(CurrentPlatform().os, expected.os);
  EXPECT_EQ(CurrentPlatform().arch, expected.arch);
}

}  // namespace
}  // namespace valdry::updater
