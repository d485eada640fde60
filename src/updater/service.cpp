#include "updater/service.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "common/settings.h"
#include "common/signature.h"
#include "common/text.h"
#include "common/version.h"
#include "net/http/process_client.h"
#include "updater/executable.h"
#include "updater/trusted_keys.h"

namespace valdry::updater {
namespace {

// A formatted scan of a decimal integer at the start of `piece`: leading blanks, an optional
// sign, one or more digits; the rest ignored. 0 when there is no number or it does not fit
// in 64 bits.
std::int64_t ScanNumber(std::string_view piece) {
  std::size_t i = piece.find_first_not_of(" \t\r\v\f");
  if (i == std::string_view::npos) return 0;
  std::string digits;
  if (piece[i] == '+' || piece[i] == '-') {
    if (piece[i] == '-') digits += '-';
    ++i;
  }
  const std::size_t first_digit = i;
  while (i < piece.size() && piece[i] >= '0' && piece[i] <= '9') ++i;
  if (i == first_digit) return 0;
  digits.append(piece.substr(first_digit, i - first_digit));
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return value;
}

// The number at dot-separated position `index` of `version`, 0 when there is no such piece.
std::int64_t VersionPart(std::string_view version, int index) {
  for (int i = 0; i < index; ++i) {
    const std::size_t dot = version.find('.');
    if (dot == std::string_view::npos) return 0;
    version.remove_prefix(dot + 1);
  }
  return ScanNumber(version.substr(0, version.find('.')));
}

// The size limit of a download: kMaxUpdateBytes, which a test build lets
// VALDRY_TEST_MAX_UPDATE_BYTES lower so that a test need not send half a gigabyte.
std::size_t MaxUpdateBytes() {
  std::size_t limit = kMaxUpdateBytes;
#ifdef VALDRY_TEST_HOOKS
  if (const char* value = std::getenv("VALDRY_TEST_MAX_UPDATE_BYTES")) {
    if (auto parsed = ParseDecimal(value)) limit = static_cast<std::size_t>(*parsed);
  }
#endif
  return limit;
}

// Names the key that was looked for, so that whoever publishes the manifest sees what is
// missing.
std::string NoEntryText(const Platform& platform) {
  const std::string what = fmt::format("no update available for {}/{}", platform.os, platform.arch);
  if (platform.key.empty()) return what + " (the manifest has no key for this platform)";
  return fmt::format("{} (no {} file in the manifest)", what, platform.key);
}

}  // namespace

void to_json(OrderedJson& json, const UpdateInfo& info) {
  json = OrderedJson{{"available", info.available},
                     {"current_version", info.current_version},
                     {"latest_version", info.latest_version}};
}

int CompareVersions(std::string_view a, std::string_view b) {
  if (a.starts_with('v')) a.remove_prefix(1);
  if (b.starts_with('v')) b.remove_prefix(1);
  for (int i = 0; i < 3; ++i) {
    const std::int64_t left = VersionPart(a, i);
    const std::int64_t right = VersionPart(b, i);
    if (left > right) return 1;
    if (left < right) return -1;
  }
  return 0;
}

Service::Service(Options options) : options_(std::move(options)) {}

std::unique_ptr<Service> Service::New() {
  auto executable = ExecutablePath();
  // The checks come every few hours into a long idle: their client's libraries and memory
  // leave with the helper process that makes them (net/http/process_client.h). An update is
  // downloaded in-process: the program restarts after it anyway.
  std::shared_ptr<net::http::Client> check_http;
  if (executable.ok()) {
    check_http = net::http::OccasionalClient(executable->string(),
                                             std::max(kMaxManifestBytes, kMaxSignatureBytes));
  }
  return std::make_unique<Service>(Options{
      .http = net::http::SharedClient(),
      .check_http = std::move(check_http),
      .base_url = "https://" + GetSettings().update_host + "/desktop/valdry/",
      .current_version = std::string(Version()),
      .executable = std::move(executable),
      .fs = &NativeFileSystem(),
      .platform = CurrentPlatform(),
      .trusted_keys = TrustedUpdateKeys(),
      .max_update_bytes = MaxUpdateBytes(),
  });
}

Result<bool> Service::CheckForUpdates(const Context& ctx) {
  const net::http::Request request{.url = options_.base_url + "version.json"};
  if (auto valid = net::http::ValidateUrl(request.url); !valid) return valid.error();
  auto response = checkClient().Fetch(ctx, request, kMaxManifestBytes);
  if (!response) {
    // A body that breaks off on the way is not a manifest.
    if (response.error().Is(net::http::kErrBody)) {
      return Error::Wrap("parse manifest", response.error());
    }
    return Error::Wrap("fetch manifest", response.error());
  }
  if (response->status != 200) {
    return Error(fmt::format("update server returned {}", response->status));
  }
  // Bytes nobody trusted has signed are not even parsed.
  if (auto authentic = checkSignature(ctx, response->body); !authentic) return authentic.error();
  auto manifest = ParseManifest(response->body);
  if (!manifest) return Error::Wrap("parse manifest", manifest.error());

  auto stored = std::make_shared<const Manifest>(std::move(*manifest));
  {
    MutexLock lock(mu_);
    manifest_ = stored;
  }
  return CompareVersions(stored->version, options_.current_version) == 1;
}

UpdateInfo Service::GetUpdateInfo() const {
  MutexLock lock(mu_);
  UpdateInfo info{.current_version = options_.current_version};
  if (manifest_) {
    info.latest_version = manifest_->version;
    info.available = CompareVersions(manifest_->version, options_.current_version) == 1;
  }
  return info;
}

std::shared_ptr<const Manifest> Service::storedManifest() const {
  MutexLock lock(mu_);
  return manifest_;
}

Result<void> Service::DownloadUpdate(const Context& ctx) {
  setDownloaded(false);
  const auto manifest = storedManifest();
  if (!manifest) return Error("no update checked yet, call CheckForUpdates first");
  if (CompareVersions(manifest->version, options_.current_version) != 1) {
    return Error("no newer version available");
  }
  const PlatformInfo entry = EntryFor(*manifest, options_.platform);
  // Only this build's own entry: another architecture's file would not run here.
  if (entry.filename.empty()) {
    return Error(NoEntryText(options_.platform));
  }

  // Downloaded code is never installed without a digest to check it against: refused before
  // the file is requested.
  if (entry.checksum.empty()) {
    return Error::Wrap("update failed (rolled back)", Error("no checksum in manifest"));
  }
  auto expected = HexDecode(entry.checksum);
  if (!expected) return Error::Wrap("invalid checksum in manifest", expected.error());
  if (auto downloaded = download(ctx, entry, *expected); !downloaded) return downloaded.error();
  setDownloaded(true);
  return Ok();
}

Result<void> Service::download(const Context& ctx, const PlatformInfo& entry,
                               const std::vector<unsigned char>& expected_sha256) {
  if (!options_.executable) {
    return Error::Wrap("update failed (rolled back)", options_.executable.error());
  }
  // The file name goes into the URL as published, without escaping.
  const net::http::Request request{.url = options_.base_url + entry.filename};
  if (auto valid = net::http::ValidateUrl(request.url); !valid) return valid.error();

  // The new file is made before the request, so that a folder this user cannot write is found
  // before megabytes are downloaded for nothing (at every check). Whatever fails from here
  // on, `image` removes it again.
  auto image = NewImage::Create(*options_.fs, *options_.executable, options_.max_update_bytes);
  if (!image) return Error(image.error().Text(), std::string(kErrFolderNotWritable));

  bool refused_by_file = false;  // the size, the disk or the hash stopped the transfer
  auto status = options_.http->Stream(
      ctx, request,
      [&](std::string_view piece) -> Result<void> {
        auto appended = (*image)->Append(piece);
        refused_by_file = !appended.ok();
        return appended;
      },
      [](long code) { return code == 200; });
  if (!status) {
    // Receiving the file is the first step of the replacement: a body that breaks off, or
    // bytes the file refuses, fail it; a request that was never answered is a failed download.
    if (refused_by_file || status.error().Is(net::http::kErrBody)) {
      return Error::Wrap("update failed (rolled back)", status.error());
    }
    return Error::Wrap("download update", status.error());
  }
  if (*status != 200) return Error(fmt::format("download returned {}", *status));
  if (auto checked = (*image)->Finish(expected_sha256); !checked) {
    return Error::Wrap("update failed (rolled back)", checked.error());
  }
  return Ok();
}

Result<void> Service::InstallUpdate() {
  {
    MutexLock lock(mu_);
    if (!downloaded_) return Error("no update downloaded, call DownloadUpdate first");
    downloaded_ = false;
  }
  auto replaced = InstallNewImage(*options_.fs, *options_.executable);
  if (replaced) return Ok();
  if (replaced.error().Is(kErrRollbackFailed)) {
    // The text is that of the failed move back; the whole error stays reachable as the cause.
    return Error::Wrap("update failed and rollback also failed", replaced.error());
  }
  return Error::Wrap("update failed (rolled back)", replaced.error());
}

void Service::DiscardUpdate() {
  bool downloaded = false;
  {
    MutexLock lock(mu_);
    downloaded = std::exchange(downloaded_, false);
  }
  if (downloaded) (void)options_.fs->Remove(NewFilePath(*options_.executable));
}

Result<void> Service::ApplyUpdate(const Context& ctx) {
  if (auto downloaded = DownloadUpdate(ctx); !downloaded) return downloaded.error();
  return InstallUpdate();
}

void Service::setDownloaded(bool downloaded) {
  MutexLock lock(mu_);
  downloaded_ = downloaded;
}

Result<void> Service::checkSignature(const Context& ctx, std::string_view manifest) {
  if (options_.trusted_keys.empty()) return Ok();
  const net::http::Request request{.url = options_.base_url + "version.json.sig"};
  auto response = checkClient().Fetch(ctx, request, kMaxSignatureBytes);
  if (!response) return Error::Wrap("fetch manifest signature", response.error());
  if (response->status != 200) {
    return Error(
        fmt::format("fetch manifest signature: update server returned {}", response->status));
  }
  // Any trusted key will do: a release that rotates keys trusts the old and the new one.
  std::optional<Error> refused;
  for (const std::string& key : options_.trusted_keys) {
    auto verified = VerifySignature(manifest, response->body, key);
    if (verified) return Ok();
    if (!refused) refused = verified.error();
  }
  return Error::Wrap("manifest signature not valid", *refused);
}

}  // namespace valdry::updater
