// The update service: the program's own version, the version manifest of the update server,
// and the installation of a newer version over the program's own executable file.
//
// Threads: start-up creates it; the update loop's thread calls CheckForUpdates,
// DownloadUpdate, InstallUpdate, DiscardUpdate and ApplyUpdate; the service state (any thread)
// calls GetUpdateInfo.
// `mu_` guards only the reference to the stored manifest and the downloaded version; network
// and disk work run outside it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "net/http/client.h"
#include "updater/manifest.h"
#include "updater/replace.h"

namespace valdry::updater {

// Largest manifest signature accepted (a DER ECDSA P-256 signature has at most 72 bytes).
inline constexpr std::size_t kMaxSignatureBytes = 1024;

// Largest update file accepted; the download is refused as soon as it passes this size. The
// file goes to disk as it arrives and is never held whole in memory.
inline constexpr std::size_t kMaxUpdateBytes = std::size_t{512} << 20;

// Error kind of ApplyUpdate when the executable's folder cannot be written by this user (a
// program installed for all users under Program Files): found before anything is downloaded.
inline constexpr std::string_view kErrFolderNotWritable = "folder not writable";

// What the service state publishes under "update".
struct UpdateInfo {
  bool available = false;
  std::string current_version;
  std::string latest_version;
};
// {"available", "current_version", "latest_version"}, in this order.
void to_json(OrderedJson& json, const UpdateInfo& info);

// 1 when version `a` is newer than `b`, -1 when older, 0 when they count as equal: one leading
// 'v' dropped, then the first three dot-separated numbers compared (missing or unreadable: 0).
int CompareVersions(std::string_view a, std::string_view b);

class Service {
 public:
  struct Options {
    std::shared_ptr<net::http::Client> http;  // the client for the download (and the checks)
    // The client for the manifest and its signature when it is another (none: `http`).
    std::shared_ptr<net::http::Client> check_http;
    std::string base_url;         // "https://<host>/desktop/valdry/"
    std::string current_version;  // the program version
    Result<std::filesystem::path> executable = Error("no executable");  // the file replaced
    FileSystem* fs = nullptr;  // the file system the replacement works on
    Platform platform;         // chooses the manifest entry
    // PEM public keys, one of which must have signed the manifest (version.json.sig) before
    // it is even parsed; none: the manifest is taken as the server sends it.
    std::vector<std::string> trusted_keys;
    std::size_t max_update_bytes = kMaxUpdateBytes;  // larger downloads are refused
  };

  // A service without a manifest, with the given collaborators (tests).
  explicit Service(Options options);

  // The program's service: the shared HTTP client, the update host of the settings, Version(),
  // the running executable (located now, before any update moves it) and the real file system.
  // A build with test hooks takes a lower size limit from VALDRY_TEST_MAX_UPDATE_BYTES.
  static std::unique_ptr<Service> New();

  // Fetches the manifest (and with trusted keys its signature, checked before the manifest
  // is parsed: "fetch manifest signature: ...", "manifest signature not valid: ...") and
  // stores it; true when it names a version newer than the program's. A failed check keeps
  // the stored manifest.
  Result<bool> CheckForUpdates(const Context& ctx);

  // Availability, program version and the stored manifest's version. Never fails.
  UpdateInfo GetUpdateInfo() const;

  // Downloads this platform's file of the stored manifest to the executable's sibling ".new"
  // file, hashing it on the way, and checks its digest; then it waits there for
  // InstallUpdate. kErrFolderNotWritable before the download when the executable's folder
  // takes no new file. Any failure (network, size, digest, the end of `ctx`) removes the
  // ".new" file.
  Result<void> DownloadUpdate(const Context& ctx);

  // Moves the file DownloadUpdate checked over the executable (the old one put back when
  // that fails). Errors: "no update downloaded" without a checked file; the move's.
  Result<void> InstallUpdate();

  // Removes the file DownloadUpdate left, when it is not going to be installed.
  void DiscardUpdate();

  // DownloadUpdate, then InstallUpdate.
  Result<void> ApplyUpdate(const Context& ctx);

 private:
  std::shared_ptr<const Manifest> storedManifest() const VALDRY_EXCLUDES(mu_);
  Result<void> checkSignature(const Context& ctx, std::string_view manifest);
  // The client for the manifest and its signature.
  net::http::Client& checkClient() const {
    return options_.check_http ? *options_.check_http : *options_.http;
  }
  Result<void> download(const Context& ctx, const PlatformInfo& entry,
                        const std::vector<unsigned char>& expected_sha256);
  void setDownloaded(bool downloaded) VALDRY_EXCLUDES(mu_);

  const Options options_;
  mutable Mutex mu_;
  std::shared_ptr<const Manifest> manifest_ VALDRY_GUARDED_BY(mu_);  // never modified once stored
  // The ".new" file beside the executable holds a checked download.
  bool downloaded_ VALDRY_GUARDED_BY(mu_) = false;
};

}  // namespace valdry::updater
