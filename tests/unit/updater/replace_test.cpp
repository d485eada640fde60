/*
 * Replaces an installed program inside real temporary directories: new bytes go to a hidden
 * sibling file, pass a digest check, and then take the executable's place through renames.
 * ReplaceWith runs that sequence against whatever FileSystem it is given, and FaultyFileSystem
 * forwards to the native one while logging step names and refusing those a test has picked. The
 * tests compare the log, the error and the files left on disk. The tests at the end call path
 * naming, native error texts and hex conversion directly, without the fixture.
 */
#include "updater/replace.h"

#include <gtest/gtest.h>

#include <set>

#include "temp_dir.h"

namespace valdry::updater {
namespace {

using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

// These arrays include the terminating NUL: kNewImage has 20 characters, but its sizeof is 21.
// Passed as a string_view the text stops at the NUL, so 20 bytes reach the file.
constexpr char kOldImage[] = "old image";
constexpr char kNewImage[] = "new image, version 2";

// The real file system, with chosen steps made to fail; records every call.
class FaultyFileSystem final : public FileSystem {
 public:
  // new_ and old_ are computed from the member executable_, because the parameter has already been
  // moved from. That needs executable_ to be declared before them, since members are initialized
  // in declaration order.
  explicit FaultyFileSystem(std::filesystem::path executable)
      : executable_(std::move(executable)),
        new_(NewFilePath(executable_)),
        old_(OldFilePath(executable_)) {}

  // Step names: "write", "remove", "hide", "rename away", "rename in", "rename back".
  std::set<std::string> failing;
  // Filled before the failure check, so a refused step is listed too. Paths are not recorded:
  // removing the old file and removing the new one both read "remove".
  std::vector<std::string> calls;

  Result<std::unique_ptr<FileWriter>> Create(const std::filesystem::path& path,
                                             unsigned mode) override {
    // Records and refuses by hand, because step() returns Result<void> and this method has to
    // return a writer.
    calls.push_back("write");
    if (failing.contains("write")) return Error("write refused");
    return real().Create(path, mode);
  }
  Result<void> Remove(const std::filesystem::path& path) override {
    return step("remove", [&] { return real().Remove(path); });
  }
  Result<void> Hide(const std::filesystem::path& path) override {
    return step("hide", [&] { return real().Hide(path); });
  }
  Result<void> Rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    // A move between any other two paths keeps this name, so it shows up in `calls` and breaks the
    // comparison with an expected list.
    std::string name = "rename ?";
    if (from == executable_ && to == old_) name = "rename away";
    if (from == new_ && to == executable_) name = "rename in";
    if (from == old_ && to == executable_) name = "rename back";
    return step(name, [&] { return real().Rename(from, to); });
  }

 private:
  static FileSystem& real() { return NativeFileSystem(); }
  template <typename Call>
  Result<void> step(const std::string& name, Call call) {
    calls.push_back(name);
    // The real call runs only when the step is not refused, so a refused step changes nothing on
    // disk.
    if (failing.contains(name)) return Error(name + " refused");
    return call();
  }

  std::filesystem::path executable_, new_, old_;
};

// What DownloadUpdate and InstallUpdate do with a download: `bytes` through NewImage into
// ".X.new", their digest checked, then moved over the executable.
Result<void> ReplaceWith(FileSystem& fs, const std::filesystem::path& executable,
                         std::string_view bytes) {
  auto image = NewImage::Create(fs, executable, sizeof(kNewImage));
  if (!image) return image.error();
  if (auto appended = (*image)->Append(bytes); !appended) return appended.error();
  // The expected digest is that of kNewImage whatever `bytes` holds, so a test provokes a checksum
  // error just by passing other bytes.
  if (auto finished = (*image)->Finish(*Sha256(kNewImage)); !finished) return finished.error();
  // Destroys the NewImage first, so the object that wrote the file is gone by the time the file is
  // moved.
  image->reset();
  return InstallNewImage(fs, executable);
}

class ReplaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteText(executable_, kOldImage);
    std::filesystem::permissions(executable_, std::filesystem::perms(0755));
  }

  Result<void> Replace(std::string_view bytes = kNewImage) {
    return ReplaceWith(fs_, executable_, bytes);
  }

  // The order of these members matters: executable_ is built from dir_, and fs_ from executable_.
  TempDir dir_;
  std::filesystem::path executable_ = dir_ / "valdry";
  FaultyFileSystem fs_{executable_};
};

TEST_F(ReplaceTest, InstallsTheNewFileAndRemovesTheOldOne) {
  WriteText(dir_ / ".valdry.old", "left over from an earlier update");
  WriteText(dir_ / ".valdry.new", "stale");
  // A mode other than 0755, so the permission check below fails if the new image is written into
  // the stale file and keeps that file's mode.
  std::filesystem::permissions(dir_ / ".valdry.new", std::filesystem::perms(0644));

  ASSERT_TRUE(Replace().ok());
  EXPECT_EQ(ReadText(executable_), kNewImage);
#ifndef _WIN32  // Windows files have no mode bits
  EXPECT_EQ(std::filesystem::status(executable_).permissions(), std::filesystem::perms(0755));
#endif
  EXPECT_FALSE(std::filesystem::exists(dir_ / ".valdry.old"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / ".valdry.new"));
  // One "remove" comes before the executable is moved away and one after the new file is in place,
  // so the old image stays on disk until the swap has worked.
  EXPECT_EQ(fs_.calls,
            (std::vector<std::string>{"write", "remove", "rename away", "rename in", "remove"}));
}

TEST_F(ReplaceTest, WrongDigestLeavesTheExecutableAndNoNewFile) {
  auto result = Replace("tampered");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().Text(),
            "Updated file has wrong checksum. Expected: " + HexEncode(*Sha256(kNewImage)) +
                ", got: " + HexEncode(*Sha256("tampered")));
  // No rename is listed: the failed digest check ends the sequence before the executable is moved.
  // The "remove" clears away the rejected new file.
  EXPECT_EQ(fs_.calls, (std::vector<std::string>{"write", "remove"}));
  EXPECT_EQ(ReadText(executable_), kOldImage);
  EXPECT_FALSE(std::filesystem::exists(dir_ / ".valdry.new"));
}

// Each failing step, what the caller sees, and what is left on disk.
struct FaultCase {
  std::set<std::string> failing;
  std::string error;
  // Whether the error must answer to kErrRollbackFailed, by which a caller tells a missing
  // executable from a restored one.
  bool rollback_failed;
  std::string executable_holds;  // "" when no file is there
};

TEST_F(ReplaceTest, EveryFailingStepLeavesTheOldExecutableOrSaysItCouldNot) {
  // With "rename in" alone refused, "rename back" still works and restores the old image. With
  // both refused nothing is left under the executable's name, and the error reported is that of
  // the move back, not the one that started the trouble.
  const FaultCase cases[] = {
      {{"write"}, "write refused", false, kOldImage},
      {{"rename away"}, "rename away refused", false, kOldImage},
      {{"rename in"}, "rename in refused", false, kOldImage},
      {{"rename in", "rename back"}, "rename back refused", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // A directory per case, because the last case leaves no executable and one case's leftovers
    // must not satisfy the checks of another.
    TempDir dir;
    const auto executable = dir / "valdry";
    WriteText(executable, kOldImage);
    FaultyFileSystem fs(executable);
    fs.failing = c.failing;

    auto result = ReplaceWith(fs, executable, kNewImage);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().Text(), c.error);
    EXPECT_EQ(result.error().Is(kErrRollbackFailed), c.rollback_failed);
    if (c.executable_holds.empty()) {
      EXPECT_FALSE(std::filesystem::exists(executable));
      // The worst case: both images are still there under their sibling names.
      EXPECT_EQ(ReadText(dir / ".valdry.old"), kOldImage);
      EXPECT_EQ(ReadText(dir / ".valdry.new"), kNewImage);
    } else {
      EXPECT_EQ(ReadText(executable), c.executable_holds);
    }
  }
}

TEST_F(ReplaceTest, AnOldImageThatCannotBeDeletedIsHidden) {
  // This refuses the removal before the swap as well as the one after it. The first refusal does
  // not stop the update, and the second makes "hide" the last call.
  fs_.failing = {"remove"};
  ASSERT_TRUE(Replace().ok());
  EXPECT_EQ(ReadText(executable_), kNewImage);
  EXPECT_EQ(fs_.calls.back(), "hide");
  EXPECT_EQ(ReadText(dir_ / ".valdry.old"), kOldImage);  // the next update removes it
}

TEST(NativeFileSystem, ErrorsNameTheFile) {
  TempDir dir;
  auto missing = NativeFileSystem().Rename(dir / "absent", dir / "other");
  ASSERT_FALSE(missing.ok());
  const std::string rename = "rename " + (dir / "absent").string() + " " + (dir / "other").string();
  // The parent directories do not exist and Create does not make them, so opening the file fails.
  auto unwritable = NativeFileSystem().Create(dir / "no" / "such" / "dir", 0755);
  ASSERT_FALSE(unwritable.ok());
  const std::string open = "open " + (dir / "no" / "such" / "dir").string();
#ifdef _WIN32  // the system's own message follows, in the system's language
  EXPECT_TRUE(missing.error().Text().starts_with(rename + ": ")) << missing.error().Text();
  EXPECT_TRUE(unwritable.error().Text().starts_with(open + ": ")) << unwritable.error().Text();
#else
  EXPECT_EQ(missing.error().Text(), rename + ": No such file or directory");
  EXPECT_EQ(unwritable.error().Text(), open + ": No such file or directory");
#endif
}

TEST(SiblingNames, AreHiddenBesideTheExecutable) {
  EXPECT_EQ(NewFilePath("/opt/valdry/valdry"), "/opt/valdry/.valdry.new");
  EXPECT_EQ(OldFilePath("/opt/valdry/valdry"), "/opt/valdry/.valdry.old");
  // A bare file name gives a bare sibling name with no directory in front. The suffix goes after
  // the existing extension instead of replacing it.
  EXPECT_EQ(OldFilePath("valdry.exe"), ".valdry.exe.old");
}

TEST(Hex, RoundTripsAndRefusesBadText) {
  auto bytes = HexDecode("00ffAb10");
  ASSERT_TRUE(bytes.ok());
  // Both letter cases are read, but encoding writes lower case, so "Ab" comes back as "ab".
  EXPECT_EQ(*bytes, (std::vector<unsigned char>{0x00, 0xff, 0xab, 0x10}));
  EXPECT_EQ(HexEncode(*bytes), "00ffab10");
  EXPECT_TRUE(HexDecode("").ok());
  // The offset counts characters of the text, not decoded bytes. In "ab c" the even length of 4 is
  // no error, and the space, 0x20, is found at character 2.
  EXPECT_EQ(HexDecode("zz").error().Text(), "invalid hex byte 0x7a at offset 0");
  EXPECT_EQ(HexDecode("abc").error().Text(), "odd length hex string");
  EXPECT_EQ(HexDecode("ab c").error().Text(), "invalid hex byte 0x20 at offset 2");
}

}  // namespace
}  // namespace valdry::updater
