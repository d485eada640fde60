/*
 * Runs the update service from manifest to replaced executable against in-memory HTTP clients and
 * a real temporary directory. CheckForUpdates fetches and stores a manifest, ApplyUpdate downloads
 * and installs what it names, and DownloadUpdate followed by InstallUpdate does the same in two
 * steps. FakeClient gives canned answers and logs URLs, PieceByPiece lets a test look at the disk
 * during a transfer, and small FileSystem classes refuse chosen operations. The failure tests
 * check the error text and, in most cases, that the old executable is still in place. Services are
 * built from Options(), which a test may alter first.
 */
#include "updater/service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>

#include "common/signature.h"
#include "net/http/fake_http.h"
#include "signing_keys.h"
#include "temp_dir.h"
#include "updater/trusted_keys.h"

namespace valdry::updater {
namespace {

using net::http::testing::FakeClient;
using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

// The update server of these tests.
constexpr char kBaseUrl[] = "https://updates.test/desktop/valdry/";

constexpr char kOldImage[] = "old image 2.0.9";
constexpr char kNewImage[] = "new image 2.0.10";
// The manifest key, then the system and architecture used in error texts. It is fixed, so the
// tests do not depend on the machine they run on.
constexpr Platform kLinuxAmd64{"linux_amd64", "linux", "amd64"};

std::string Digest(std::string_view bytes) { return HexEncode(*Sha256(bytes)); }

// Values are pasted in without JSON escaping, so they must hold no quotes or backslashes. The
// signature tests depend on the exact bytes built here, spaces included.
std::string ManifestText(const std::string& version, const std::string& filename,
                         const std::string& checksum) {
  return R"({"version": ")" + version + R"(", "linux_amd64": {"filename": ")" + filename +
         R"(", "checksum": ")" + checksum + R"("}})";
}

// Moves fail after the first one: the new file cannot move into place nor the old one back.
// The whole text, or only its beginning when `want` ends with "...".
void ExpectText(const Error& error, const std::string& want) {
  // With "parse url ..." the last three characters are cut off and the error has to start with
  // "parse url ", which leaves the rest of the message open.
  if (want.ends_with("...")) {
    EXPECT_TRUE(error.Text().starts_with(want.substr(0, want.size() - 3))) << error.Text();
  } else {
    EXPECT_EQ(error.Text(), want);
  }
}

class StuckRenames final : public FileSystem {
 public:
  Result<std::unique_ptr<FileWriter>> Create(const std::filesystem::path& p, unsigned m) override {
    return NativeFileSystem().Create(p, m);
  }
  Result<void> Remove(const std::filesystem::path& p) override {
    return NativeFileSystem().Remove(p);
  }
  Result<void> Rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    // The counter goes up on refused moves as well. Move 1 takes the executable to its ".old"
    // name, move 2 (new file in) and move 3 (old file back) are refused.
    if (renames_++ > 0) return Error("rename " + PathText(from) + ": device busy");
    return NativeFileSystem().Rename(from, to);
  }
  Result<void> Hide(const std::filesystem::path&) override { return Ok(); }

 private:
  int renames_ = 0;
};

// A folder this user may read but not write (Program Files for a program installed for all
// users): every new file is refused.
class ReadOnlyFolder final : public FileSystem {
 public:
  // Creating the new file is the first thing an installation needs here, so this refusal is the
  // one that the service reports.
  Result<std::unique_ptr<FileWriter>> Create(const std::filesystem::path& p, unsigned) override {
    return Error("open " + PathText(p) + ": Access is denied.");
  }
  Result<void> Remove(const std::filesystem::path& p) override {
    return Error("remove " + PathText(p) + ": Access is denied.");
  }
  Result<void> Rename(const std::filesystem::path& from, const std::filesystem::path&) override {
    return Error("rename " + PathText(from) + ": Access is denied.");
  }
  Result<void> Hide(const std::filesystem::path&) override { return Ok(); }
};

// Each test gets an old executable, a fake server and a service at version 2.0.9. Tests that need
// other options build a Service of their own beside service_.
class ServiceTest : public ::testing::Test {
 protected:
  // Runs after service_ has been constructed, so building a Service must not need the executable
  // to exist yet.
  void SetUp() override { WriteText(executable_, kOldImage); }

  // Reads http_ at the time of the call, so a test that swaps the client does so first. No trusted
  // keys are set, and then no signature is requested. The options carry only the address of `fs`,
  // which is why tests declare their file system before the service.
  Service::Options Options(FileSystem* fs = &NativeFileSystem(), Platform platform = kLinuxAmd64) {
    return Service::Options{.http = http_,
                            .base_url = kBaseUrl,
                            .current_version = "2.0.9",
                            .executable = executable_,
                            .fs = fs,
                            .platform = platform};
  }

  // Publishes version 2.0.10 with `checksum` for the file "valdry-2.0.10".
  void Publish(const std::string& checksum, const std::string& version = "2.0.10") {
    // The file name stays "valdry-2.0.10" whatever `version` is. The checksum is not compared with
    // the image here, so a test can publish a wrong one.
    http_->Answer("version.json", 200, ManifestText(version, "valdry-2.0.10", checksum));
    http_->Answer("valdry-2.0.10", 200, kNewImage);
  }

  std::shared_ptr<FakeClient> http_ = std::make_shared<FakeClient>(kBaseUrl);
  TempDir dir_;
  std::filesystem::path executable_ = dir_ / "valdry";
  // Has to stay the last member, because Options() reads http_ and executable_ and both must
  // already be constructed.
  Service service_{Options()};
};

TEST_F(ServiceTest, InfoBeforeAnyCheck) {
  const UpdateInfo info = service_.GetUpdateInfo();
  EXPECT_FALSE(info.available);
  EXPECT_EQ(info.current_version, "2.0.9");
  EXPECT_EQ(info.latest_version, "");
  // Fixes the key order and the compact form of the JSON, and shows that an unknown latest version
  // is an empty string, not a missing key.
  EXPECT_EQ(OrderedJson(info).dump(),
            R"({"available":false,"current_version":"2.0.9","latest_version":""})");
}

TEST_F(ServiceTest, NewerVersionIsDownloadedAndInstalled) {
  Publish(Digest(kNewImage));
  auto newer = service_.CheckForUpdates(Context());
  ASSERT_TRUE(newer.ok()) << newer.error().Text();
  EXPECT_TRUE(*newer);
  const UpdateInfo info = service_.GetUpdateInfo();
  EXPECT_TRUE(info.available);
  EXPECT_EQ(info.latest_version, "2.0.10");

  auto applied = service_.ApplyUpdate(Context());
  ASSERT_TRUE(applied.ok()) << applied.error().Text();
  EXPECT_EQ(ReadText(executable_), kNewImage);
  // Two requests in all: ApplyUpdate works from the manifest that the check stored and does not
  // fetch it again.
  EXPECT_EQ(http_->Urls(), (std::vector<std::string>{std::string(kBaseUrl) + "version.json",
                                                     std::string(kBaseUrl) + "valdry-2.0.10"}));
}

TEST_F(ServiceTest, UpperCaseChecksumAndLeadingVAreAccepted) {
  std::string checksum = Digest(kNewImage);
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char can hold.
  for (char& c : checksum) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Version 2.1.0 comes with a file called "valdry-2.0.10", so the service has to take the file
  // name from the manifest and not build it from the version.
  Publish(checksum, "v2.1.0");
  EXPECT_TRUE(*service_.CheckForUpdates(Context()));
  ASSERT_TRUE(service_.ApplyUpdate(Context()).ok());
  EXPECT_EQ(ReadText(executable_), kNewImage);
}

TEST_F(ServiceTest, SameVersionIsNotAnUpdate) {
  Publish(Digest(kNewImage), "2.0.9");
  auto newer = service_.CheckForUpdates(Context());
  ASSERT_TRUE(newer.ok());
  // The result has two layers: ok() says that the check worked, the value says whether the version
  // is newer. Here the check works and the answer is no, yet the version seen is still stored.
  EXPECT_FALSE(*newer);
  EXPECT_FALSE(service_.GetUpdateInfo().available);
  EXPECT_EQ(service_.GetUpdateInfo().latest_version, "2.0.9");
  EXPECT_EQ(service_.ApplyUpdate(Context()).error().Text(), "no newer version available");
}

TEST_F(ServiceTest, ApplyBeforeAnyCheck) {
  // The text differs from the one for a check that found nothing newer, so a caller can tell the
  // two situations apart.
  EXPECT_EQ(service_.ApplyUpdate(Context()).error().Text(),
            "no update checked yet, call CheckForUpdates first");
}

TEST_F(ServiceTest, FailedChecksKeepTheStoredManifest) {
  Publish(Digest(kNewImage));
  ASSERT_TRUE(service_.CheckForUpdates(Context()).ok());

  // `arrange` changes the server's answer just before the check. The cases run in order on the
  // same service, so each one also proves that those before it did no damage.
  struct CheckCase {
    std::function<void()> arrange;
    std::string error;
  };
  const CheckCase cases[] = {
      {[&] { http_->Answer("version.json", 404, "gone"); }, "update server returned 404"},
      {[&] { http_->Answer("version.json", 200, "<html>"); }, "parse manifest: ..."},
      {[&] { http_->Answer("version.json", 200, "[]"); },
       "parse manifest: manifest is not a JSON object"},
      // A failure while the body of a 200 answer arrives: no manifest came.
      {[&] { http_->Answer("version.json", 200, std::string(kMaxManifestBytes + 1, ' ')); },
       "parse manifest: response body larger than 1048576 bytes"},
      {[&] {
         // The body is cut off inside the JSON text, but the error has to name the lost connection
         // and not the syntax error which that fragment would give.
         http_->AnswerWith("version.json", {200, R"({"version": "2.)", "connection reset by peer"});
       },
       "parse manifest: connection reset by peer"},
      // The status is judged before the body: an error page is not read, however large.
      {[&] { http_->Answer("version.json", 503, std::string(3 << 20, 'x')); },
       "update server returned 503"},
      {[&] { http_->Fail("version.json", "connection refused"); },
       "fetch manifest: connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    c.arrange();
    // BodyBytes keeps a running total, so it is read after `arrange` and before the check. An
    // unchanged total then proves that the error page was not read.
    const std::size_t read_before = http_->BodyBytes();
    auto newer = service_.CheckForUpdates(Context());
    ASSERT_FALSE(newer.ok());
    ExpectText(newer.error(), c.error);
    // Still the version from the good check at the top, so a failed check neither clears nor
    // replaces what was stored.
    EXPECT_EQ(service_.GetUpdateInfo().latest_version, "2.0.10");
    if (c.error.starts_with("update server returned")) {
      EXPECT_EQ(http_->BodyBytes(), read_before);
    }
  }

  // The earlier manifest still drives the installation.
  ASSERT_TRUE(service_.ApplyUpdate(Context()).ok());
  // The last case left version.json failing, so this success also shows that installing does not
  // need the manifest to be reachable.
  EXPECT_EQ(ReadText(executable_), kNewImage);
}

TEST_F(ServiceTest, CanceledCheckReportsTheContext) {
  std::stop_source stop;
  stop.request_stop();
  auto newer = service_.CheckForUpdates(Context(stop.get_token()));
  ASSERT_FALSE(newer.ok());
  EXPECT_EQ(newer.error().Text(), "fetch manifest: context canceled");
  // The "fetch manifest: " prefix must not hide the reason: the wrapped error still answers to
  // kErrCanceled.
  EXPECT_TRUE(newer.error().Is(kErrCanceled));
}

// Only a malformed URL is a request that cannot be built; another scheme fails to fetch.
TEST_F(ServiceTest, UrlsThatCannotBeFetched) {
  const struct {
    const char* base_url;
    const char* error;
  } cases[] = {
      {"ftp://updates.test/desktop/valdry/", "fetch manifest: unsupported protocol scheme \"ftp\""},
      {"https://[::1/desktop/valdry/", "parse url ..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base_url);
    auto options = Options();
    options.base_url = c.base_url;
    Service service(options);
    auto newer = service.CheckForUpdates(Context());
    ASSERT_FALSE(newer.ok());
    ExpectText(newer.error(), c.error);
  }
  // Neither attempt reached the client's request log.
  EXPECT_TRUE(http_->Urls().empty());
}

// Every refused installation, its text, and an executable that is byte-for-byte unchanged.
TEST_F(ServiceTest, RefusedInstallationsLeaveTheExecutableAlone) {
  // `name` labels the case in failure output and also selects the extra check on unread error
  // pages, so those cases must keep the prefix "download 404".
  struct ApplyCase {
    std::string name;
    std::function<void()> arrange;
    std::string error;
  };
  const std::string right = Digest(kNewImage);
  const std::string wrong = Digest("something else");
  // A checksum goes wrong in different ways. "zz" is not hex and fails while being decoded. "abcd"
  // is valid hex for two bytes, so it gets as far as the comparison and fails there. An empty one
  // is refused with a text of its own.
  const ApplyCase cases[] = {
      {"wrong checksum", [&] { Publish(wrong); },
       "update failed (rolled back): Updated file has wrong checksum. Expected: " + wrong +
           ", got: " + right},
      {"checksum zz", [&] { Publish("zz"); },
       "invalid checksum in manifest: invalid hex byte 0x7a at offset 0"},
      {"short checksum", [&] { Publish("abcd"); },
       "update failed (rolled back): Updated file has wrong checksum. Expected: abcd, got: " +
           right},
      {"empty checksum", [&] { Publish(""); },
       "update failed (rolled back): no checksum in manifest"},
      {"download 404",
       [&] {
         // Publish comes first because it sets a good answer for the file, which the next line
         // replaces.
         Publish(right);
         http_->Answer("valdry-2.0.10", 404, "not here");
       },
       "download returned 404"},
      {"download 404 with a large page",
       [&] {
         Publish(right);
         http_->Answer("valdry-2.0.10", 404, std::string(3 << 20, 'x'));
       },
       "download returned 404"},
      {"download that breaks off",
       [&] {
         Publish(right);
         // The answer starts with 200 and breaks off after 6 bytes, when the new file is already
         // being written. The error therefore speaks of a rollback, unlike the transport failure
         // in the next case.
         http_->AnswerWith("valdry-2.0.10", {200, "new im", "connection reset by peer"});
       },
       "update failed (rolled back): connection reset by peer"},
      {"download transport failure",
       [&] {
         Publish(right);
         http_->Fail("valdry-2.0.10", "connection reset by peer");
       },
       "download update: connection reset by peer"},
      {"no entry for this platform",
       [&] { http_->Answer("version.json", 200, R"({"version": "2.0.10", "windows": {}})"); },
       "no update available for linux/amd64 (no linux_amd64 file in the manifest)"},
      {"file name that makes no URL",
       [&] { http_->Answer("version.json", 200, ManifestText("2.0.10", "valdry 2.0.10", right)); },
       "parse url ..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new service per case, so a manifest stored by an earlier case cannot be the one applied.
    Service service(Options());
    c.arrange();
    ASSERT_TRUE(service.CheckForUpdates(Context()).ok());
    // Taken after the check, so the bytes of the manifest are not mistaken for bytes of the
    // download.
    const std::size_t body_bytes = http_->BodyBytes();
    auto applied = service.ApplyUpdate(Context());
    ASSERT_FALSE(applied.ok());
    ExpectText(applied.error(), c.error);
    EXPECT_EQ(ReadText(executable_), kOldImage);
    // One entry means that no ".new" or ".old" file was left beside the executable.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 1)
        << "only the executable is in its directory";
    if (c.name.starts_with("download 404")) {
      EXPECT_EQ(http_->BodyBytes(), body_bytes);
    }
  }
}

TEST_F(ServiceTest, AnEntryWithoutChecksumIsRefusedBeforeDownloading) {
  Publish("");
  ASSERT_TRUE(service_.CheckForUpdates(Context()).ok());
  auto applied = service_.ApplyUpdate(Context());
  ASSERT_FALSE(applied.ok());
  EXPECT_EQ(applied.error().Text(), "update failed (rolled back): no checksum in manifest");
  // The checksum is examined before the file is requested, so a download that could not be
  // verified is never started.
  EXPECT_EQ(http_->Urls(), (std::vector<std::string>{std::string(kBaseUrl) + "version.json"}));
  EXPECT_EQ(ReadText(executable_), kOldImage);
}

TEST_F(ServiceTest, AFolderThatTakesNoNewFileIsFoundBeforeDownloading) {
  ReadOnlyFolder fs;
  Service service(Options(&fs));
  Publish(Digest(kNewImage));
  ASSERT_TRUE(service.CheckForUpdates(Context()).ok());
  auto applied = service.ApplyUpdate(Context());
  ASSERT_FALSE(applied.ok());
  // This error carries no "update failed" prefix and has a code of its own, so a caller can react
  // to a folder without write access without comparing texts.
  EXPECT_TRUE(applied.error().Is(kErrFolderNotWritable));
  EXPECT_EQ(applied.error().Text(),
            "open " + (dir_ / ".valdry.new").string() + ": Access is denied.");
  // The new file is opened before the request goes out, so the refusal costs no download.
  EXPECT_EQ(http_->Urls(), (std::vector<std::string>{std::string(kBaseUrl) + "version.json"}));
  EXPECT_EQ(ReadText(executable_), kOldImage);
}

// Never another architecture's file: only a linux_amd64 file is published to each of these.
TEST_F(ServiceTest, NoEntryNamesTheSystemAndTheKeyInTheManifestsWords) {
  // The text names the system as "windows/amd64" but the key as "windows", because the two can
  // differ. An empty key stands for a platform that the manifest format does not cover, and that
  // gets a different explanation.
  const struct {
    Platform platform;
    const char* error;
  } cases[] = {
      {{"windows", "windows", "amd64"},
       "no update available for windows/amd64 (no windows file in the manifest)"},
      {{"linux_arm64", "linux", "arm64"},
       "no update available for linux/arm64 (no linux_arm64 file in the manifest)"},
      {{"linux_arm", "linux", "arm"},
       "no update available for linux/arm (no linux_arm file in the manifest)"},
      {{"", "linux", "386"},
       "no update available for linux/386 (the manifest has no key for this platform)"},
  };
  for (const auto& c : cases) {
    Service service(Options(&NativeFileSystem(), c.platform));
    Publish(Digest(kNewImage));
    ASSERT_TRUE(service.CheckForUpdates(Context()).ok());
    EXPECT_EQ(service.ApplyUpdate(Context()).error().Text(), c.error) << c.platform.arch;
  }
}

TEST_F(ServiceTest, FailedMoveBackIsReportedAsSuch) {
  StuckRenames fs;
  Service service(Options(&fs));
  Publish(Digest(kNewImage));
  ASSERT_TRUE(service.CheckForUpdates(Context()).ok());
  auto applied = service.ApplyUpdate(Context());
  ASSERT_FALSE(applied.ok());
  // The path in the text is the ".old" one, so this is the refused move back and not the refused
  // move of the new file, which failed just before it.
  EXPECT_EQ(applied.error().Text(), "update failed and rollback also failed: rename " +
                                        (dir_ / ".valdry.old").string() + ": device busy");
  // The failed move back stays reachable, not only its text.
  EXPECT_TRUE(applied.error().Is(kErrRollbackFailed));
  // The cause holds the plain rename error without the prefix, for callers that want the system's
  // reason alone.
  ASSERT_NE(applied.error().Cause(), nullptr);
  EXPECT_EQ(applied.error().Cause()->Text(),
            "rename " + (dir_ / ".valdry.old").string() + ": device busy");
}

TEST_F(ServiceTest, UnknownExecutableFailsBeforeTouchingTheDisk) {
  auto options = Options();
  // The executable option can hold an error in place of a path. The check does not need the path
  // and still succeeds, so the error first appears when the update is applied.
  options.executable = Error("readlink /proc/self/exe: No such file or directory");
  Service service(options);
  Publish(Digest(kNewImage));
  ASSERT_TRUE(service.CheckForUpdates(Context()).ok());
  EXPECT_EQ(service.ApplyUpdate(Context()).error().Text(),
            "update failed (rolled back): readlink /proc/self/exe: No such file or directory");
}

// An update server that hands the file over in pieces and lets the test look at the disk
// between them, then ends the transfer as `end` says; the manifest comes whole.
class PieceByPiece final : public net::http::Client {
 public:
  std::string manifest;
  std::vector<std::string> pieces;
  // Called after each piece the service took, with the bytes taken so far.
  std::function<void(std::size_t taken)> between = [](std::size_t) {};
  // The outcome once every piece was taken: the status, or a failure of the body.
  std::function<Result<long>()> end = [] { return Result<long>(200L); };
  // Raised before the sink is called, so a piece that the service refuses is counted too.
  std::size_t handed = 0;

 protected:
  Result<long> send(const Context& ctx, const net::http::Request& request,
                    const net::http::BodySink& sink,
                    const net::http::StatusCheck& read_body) override {
    // The manifest goes to the sink in one go, and neither `between` nor `handed` is touched, so
    // both describe the program file alone.
    if (request.url.ends_with("version.json")) {
      if (auto taken = sink(manifest); !taken) return taken.error();
      return 200L;
    }
    // An empty check means that the body is wanted. If the check declines, the status is returned
    // without handing over a piece.
    if (read_body && !read_body(200)) return 200L;
    for (const std::string& piece : pieces) {
      // Cancellation is noticed between pieces: a stop requested in `between` keeps the next piece
      // from being handed over. After the last piece it is not looked at again.
      if (ctx.Done()) return ctx.Err();
      handed += piece.size();
      // A refusal by the sink ends the transfer with the sink's own error, and `between` is not
      // called for that piece.
      if (auto taken = sink(piece); !taken) return taken.error();
      between(handed);
    }
    return end();
  }
};

// The native file system, except that the disk fills up after `room` bytes of writes.
class SmallDisk final : public FileSystem {
 public:
  explicit SmallDisk(std::size_t room) : room_(room) {}

  Result<std::unique_ptr<FileWriter>> Create(const std::filesystem::path& p, unsigned m) override {
    auto file = NativeFileSystem().Create(p, m);
    if (!file) return file.error();
    // Each writer gets its own copy of the room, so every created file starts with the full
    // amount.
    return std::unique_ptr<FileWriter>(std::make_unique<Writer>(std::move(*file), p, room_));
  }
  Result<void> Remove(const std::filesystem::path& p) override {
    return NativeFileSystem().Remove(p);
  }
  Result<void> Rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    return NativeFileSystem().Rename(from, to);
  }
  Result<void> Hide(const std::filesystem::path&) override { return Ok(); }

 private:
  class Writer final : public FileWriter {
   public:
    Writer(std::unique_ptr<FileWriter> file, std::filesystem::path path, std::size_t room)
        : file_(std::move(file)), path_(std::move(path)), room_(room) {}
    Result<void> Write(std::string_view bytes) override {
      // A write that does not fit is refused whole and nothing of it reaches the file. With room
      // for 131073 bytes, two pieces of 65536 leave 1 byte, and the third piece fails. The test
      // also keeps the subtraction below from wrapping around.
      if (bytes.size() > room_) return Error("write " + PathText(path_) + ": No space left");
      room_ -= bytes.size();
      return file_->Write(bytes);
    }
    Result<void> Finish() override { return file_->Finish(); }

   private:
    std::unique_ptr<FileWriter> file_;
    std::filesystem::path path_;
    std::size_t room_;
  };
  std::size_t room_;
};

constexpr std::size_t kPiece = 64 * 1024;

// Four different pieces of 64 KiB: the new program as the server sends it.
std::vector<std::string> ImagePieces() {
  std::vector<std::string> pieces;
  // A different letter per piece, so a lost, repeated or swapped piece changes the digest. The
  // image is 4 x 65536 = 262144 bytes.
  for (char c : {'a', 'b', 'c', 'd'}) pieces.emplace_back(kPiece, c);
  return pieces;
}

std::string Joined(const std::vector<std::string>& pieces) {
  std::string whole;
  for (const auto& piece : pieces) whole += piece;
  return whole;
}

std::vector<std::string> FilesIn(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  // A directory iterator promises no order, so the names are sorted to compare with a fixed list.
  // A dot sorts before letters, which puts ".valdry.new" ahead of "valdry".
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(ServiceTest, TheDownloadGoesToDiskAsItArrivesAndOnlyTheCheckedFileStays) {
  auto server = std::make_shared<PieceByPiece>();
  server->pieces = ImagePieces();
  const std::string image = Joined(server->pieces);
  server->manifest = ManifestText("2.0.10", "valdry-2.0.10", Digest(image));
  std::vector<std::uintmax_t> on_disk;
  server->between = [&](std::size_t) {
    // Called once the sink has returned, so the size shows what has really reached the file. Bytes
    // held back in a buffer would make it too small.
    on_disk.push_back(std::filesystem::file_size(dir_ / ".valdry.new"));
  };
  auto options = Options();
  options.http = server;
  Service service(options);
  ASSERT_TRUE(service.CheckForUpdates(Context()).ok());

  auto downloaded = service.DownloadUpdate(Context());
  ASSERT_TRUE(downloaded.ok()) << downloaded.error().Text();
  // Each piece was in the file before the next one came.
  EXPECT_EQ(on_disk, (std::vector<std::uintmax_t>{kPiece, 2 * kPiece, 3 * kPiece, 4 * kPiece}));
  EXPECT_EQ(FilesIn(dir_.path()), (std::vector<std::string>{".valdry.new", "valdry"}));
  EXPECT_EQ(ReadText(executable_), kOldImage);  // nothing replaced before InstallUpdate

  ASSERT_TRUE(service.InstallUpdate().ok());
  EXPECT_EQ(FilesIn(dir_.path()), (std::vector<std::string>{"valdry"}));
  EXPECT_EQ(ReadText(executable_), image);
  // Installing uses the download up, so a second call is refused as if nothing had been
  // downloaded.
  EXPECT_EQ(service.InstallUpdate().error().Text(),
            "no update downloaded, call DownloadUpdate first");
}

TEST_F(ServiceTest, ADownloadThatIsNotInstalledIsDiscarded) {
  Publish(Digest(kNewImage));
  ASSERT_TRUE(service_.CheckForUpdates(Context()).ok());
  ASSERT_TRUE(service_.DownloadUpdate(Context()).ok());
  // Discarding deletes the file and also forgets the download, so a later InstallUpdate does not
  // look for a file that is gone.
  service_.DiscardUpdate();
  EXPECT_EQ(FilesIn(dir_.path()), (std::vector<std::string>{"valdry"}));
  EXPECT_EQ(service_.InstallUpdate().error().Text(),
            "no update downloaded, call DownloadUpdate first");
  EXPECT_EQ(ReadText(executable_), kOldImage);
}

// Every way a download fails half-way: the ".new" file that held its first pieces is gone,
// and the executable is as it was.
TEST_F(ServiceTest, ADownloadThatFailsHalfWayLeavesNoNewFile) {
  const std::string image = Joined(ImagePieces());
  // The defaults describe a download that would succeed: the usual limit, endless disk room and
  // the right checksum. A case sets only what makes it fail, with designated initializers that
  // must follow the order of these fields.
  struct FailCase {
    std::string name;
    std::size_t limit = kMaxUpdateBytes;
    std::size_t disk_room = SIZE_MAX;
    std::string checksum;  // empty: the image's own
    bool cancel_after_first = false;
    std::optional<std::string> break_off;  // the body's failure after the last piece
    std::string error;
    std::size_t handed;  // bytes the server handed over before the transfer stopped
  };
  // `handed` shows how soon a transfer stops. The limit is 65536 + 100 = 65636 bytes: the first
  // piece fits, the second brings the total to 131072 and is refused, so two pieces were handed
  // over. A wrong digest is known only after all four.
  const FailCase cases[] = {
      {.name = "limit crossed by the second piece",
       .limit = kPiece + 100,
       .error = "update failed (rolled back): update file larger than 65636 bytes",
       .handed = 2 * kPiece},
      {.name = "digest of other bytes",
       .checksum = Digest("other bytes"),
       .error = "update failed (rolled back): Updated file has wrong checksum. Expected: " +
                Digest("other bytes") + ", got: " + Digest(image),
       .handed = 4 * kPiece},
      {.name = "connection lost after the last piece",
       .break_off = "connection reset by peer",
       .error = "update failed (rolled back): connection reset by peer",
       .handed = 4 * kPiece},
      {.name = "canceled after the first piece",
       .cancel_after_first = true,
       .error = "download update: context canceled",
       .handed = kPiece},
      {.name = "disk full at the third piece",
       .disk_room = 2 * kPiece + 1,
       .error = "update failed (rolled back): write " + (dir_ / ".valdry.new").string() +
                ": No space left",
       .handed = 3 * kPiece},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::stop_source stop;
    bool seen_on_disk = false;
    auto server = std::make_shared<PieceByPiece>();
    server->pieces = ImagePieces();
    server->manifest =
        ManifestText("2.0.10", "valdry-2.0.10", c.checksum.empty() ? Digest(image) : c.checksum);
    server->between = [&](std::size_t) {
      // Remembers that the new file did exist at some point. Without this, its absence at the end
      // would also fit a service that never wrote it.
      seen_on_disk = seen_on_disk || std::filesystem::exists(dir_ / ".valdry.new");
      if (c.cancel_after_first) stop.request_stop();
    };
    if (c.break_off) {
      server->end = [&] {
        // kErrBody marks a failure that came while the body was being read, so the service reports
        // a rollback and not a failed request. All four pieces were taken by then, which shows
        // that a complete file with a matching digest is still dropped when the transfer ends
        // badly.
        return Result<long>(Error(*c.break_off, std::string(net::http::kErrBody)));
      };
    }
    SmallDisk disk(c.disk_room);
    auto options = Options(&disk);
    options.http = server;
    options.max_update_bytes = c.limit;
    Service service(options);
    ASSERT_TRUE(service.CheckForUpdates(Context()).ok());

    auto downloaded = service.DownloadUpdate(Context(stop.get_token()));
    ASSERT_FALSE(downloaded.ok());
    ExpectText(downloaded.error(), c.error);
    EXPECT_EQ(server->handed, c.handed);
    EXPECT_TRUE(seen_on_disk);
    EXPECT_EQ(FilesIn(dir_.path()), (std::vector<std::string>{"valdry"}));
    EXPECT_EQ(ReadText(executable_), kOldImage);
    // A failed download must not count as one that is ready to install.
    EXPECT_FALSE(service.InstallUpdate().ok());
  }
}

// The manifest that Publish() serves, and its signatures by key A and by key B.
const std::string kSignatureA = valdry::testing::FromHex(
    "30440220576bc8b6993ff119c88eba7ccd5190dd8271ce20394e88fcfc4b58a00c33908702203fd224e21cf8ef"
    "3320fa7d2da6abee61b007bc1cf302545e167f0ebd722d413b");
// Both signatures cover the exact bytes of that manifest. A change to kNewImage, to ManifestText,
// or to the version or file name in Publish makes them invalid, and new ones have to be made with
// the test keys.
const std::string kSignatureB = valdry::testing::FromHex(
    "3046022100a84da1ae15afb02b405cf1db7c4f188e30f7f2a2a77bbc8b067c8fbca15bcb82022100d0615b4700"
    "4f03031ef8bfe8d597ccca1ab476db00cfbd590f32b8aca4551bc7");

TEST_F(ServiceTest, ASignedManifestIsCheckedBeforeItIsReadAndAnyTrustedKeyWill) {
  // The served signature is by key A in both rounds. In the second round key B is tried first and
  // does not match, so the service has to go on to the next key.
  for (const auto& keys : {std::vector<std::string>{std::string(valdry::testing::kSigningKeyA)},
                           // Rotation: the old key and the new one.
                           std::vector<std::string>{std::string(valdry::testing::kSigningKeyB),
                                                    std::string(valdry::testing::kSigningKeyA)}}) {
    // Replaced before Options() copies it, so the service uses this client and its URL log starts
    // empty in each round.
    http_ = std::make_shared<FakeClient>(kBaseUrl);
    Publish(Digest(kNewImage));
    http_->Answer("version.json.sig", 200, kSignatureA);
    auto options = Options();
    options.trusted_keys = keys;
    Service service(options);
    auto checked = service.CheckForUpdates(Context());
    ASSERT_TRUE(checked.ok()) << checked.error().Text();
    EXPECT_TRUE(*checked);
    ASSERT_TRUE(service.ApplyUpdate(Context()).ok());
    EXPECT_EQ(ReadText(executable_), kNewImage);
    // The signature is fetched right after the manifest, and the program file comes only after
    // both.
    EXPECT_EQ(http_->Urls(), (std::vector<std::string>{std::string(kBaseUrl) + "version.json",
                                                       std::string(kBaseUrl) + "version.json.sig",
                                                       std::string(kBaseUrl) + "valdry-2.0.10"}));
    // Puts the old image back, so the next round cannot pass on the file that this one installed.
    WriteText(executable_, kOldImage);
  }
}

TEST_F(ServiceTest, AManifestWithoutAValidSignatureIsNeitherReadNorFollowed) {
  const std::string manifest = ManifestText("2.0.10", "valdry-2.0.10", Digest(kNewImage));
  std::string one_byte_changed = manifest;
  // find returns the start of the first "2.0.10", which is the version, and 5 characters on is its
  // last digit. The length and the file name stay the same, so the signature alone gives the
  // change away.
  one_byte_changed[one_byte_changed.find("2.0.10") + 5] = '1';  // "2.0.11"
  const struct {
    const char* what;
    std::string manifest;
    std::optional<std::string> signature;  // nothing: the server has none (404)
    std::string error;
  } cases[] = {
      {"one byte changed", one_byte_changed, kSignatureA,
       "manifest signature not valid: signature does not match"},
      {"signed by another key", manifest, kSignatureB,
       "manifest signature not valid: signature does not match"},
      {"no signature", manifest, std::nullopt,
       "fetch manifest signature: update server returned 404"},
      {"not a signature", manifest, std::string("signed, honestly"),
       "manifest signature not valid: signature: not a DER ECDSA signature"},
      {"larger than any signature", manifest, std::string(kMaxSignatureBytes + 1, '0'),
       "fetch manifest signature: ..."},
  };
  for (const auto& c : cases) {
    http_ = std::make_shared<FakeClient>(kBaseUrl);
    http_->Answer("version.json", 200, c.manifest);
    // The program file is on offer in every case, so its absence from the URL log shows that the
    // service chose not to ask for it.
    http_->Answer("valdry-2.0.10", 200, kNewImage);
    if (c.signature) {
      http_->Answer("version.json.sig", 200, *c.signature);
    } else {
      // A missing signature is an error once keys are set. It does not turn the manifest into an
      // accepted unsigned one.
      http_->Answer("version.json.sig", 404, "not found");
    }
    auto options = Options();
    options.trusted_keys = {std::string(valdry::testing::kSigningKeyA)};
    Service service(options);
    auto checked = service.CheckForUpdates(Context());
    ASSERT_FALSE(checked.ok()) << c.what;
    ExpectText(checked.error(), c.error);
    // Nothing was taken from it: no version known, nothing to apply, nothing downloaded.
    EXPECT_EQ(service.GetUpdateInfo().latest_version, "") << c.what;
    EXPECT_FALSE(service.ApplyUpdate(Context()).ok()) << c.what;
    EXPECT_EQ(http_->Urls(), (std::vector<std::string>{std::string(kBaseUrl) + "version.json",
                                                       std::string(kBaseUrl) + "version.json.sig"}))
        << c.what;
    EXPECT_EQ(ReadText(executable_), kOldImage) << c.what;
  }
}

TEST(TrustedUpdateKeys, EveryKeyOfTheBuildIsAP256PublicKey) {
  for (const std::string& key : TrustedUpdateKeys()) {
    // The signature is malformed on purpose. The complaint has to be about the signature, since a
    // key that could not be used is expected to give a different error.
    const auto verified = VerifySignature("manifest", "not a signature", key);
    ASSERT_FALSE(verified.ok());
    EXPECT_EQ(verified.error().Text(), "signature: not a DER ECDSA signature") << key;
  }
}

}  // namespace
}  // namespace valdry::updater
