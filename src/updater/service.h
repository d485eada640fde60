// The update service: the program's own version, the version manifest of the update server,
// and the installation of a newer version over the program's own executable file.
//
// Threads: start-up creates it; the update loop's thread calls CheckForUpdates and
// ApplyUpdate; the service state (any thread) calls GetUpdateInfo.
// `mu_` guards only the reference to the stored manifest; network and disk work run outside it.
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

// Largest update file accepted; it is held in memory whole before anything is written.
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
    std::shared_ptr<net::http::Client> http;  // the client for the manifest and the download
    std::string base_url;                     // "https://<host>/desktop/valdry/"
    std::string current_version;              // the program version
    Result<std::filesystem::path> executable = Error("no executable");  // the file replaced
    FileSystem* fs = nullptr;  // the file system the replacement works on
    Platform platform;         // chooses the manifest entry
    // PEM public keys, one of which must have signed the manifest (version.json.sig) before
    // it is even parsed; none: the manifest is taken as the server sends it.
    std::vector<std::string> trusted_keys;
  };

  // A service without a manifest, with the given collaborators (tests).
  explicit Service(Options options);

  // The program's service: the shared HTTP client, the update host of the settings, Version(),
  // the running executable (located now, before any update moves it) and the real file system.
  static std::unique_ptr<Service> New();

  // Fetches the manifest (and with trusted keys its signature, checked before the manifest
  // is parsed: "fetch manifest signature: ...", "manifest signature not valid: ...") and
  // stores it; true when it names a version newer than the program's. A failed check keeps
  // the stored manifest.
  Result<bool> CheckForUpdates(const Context& ctx);

  // Availability, program version and the stored manifest's version. Never fails.
  UpdateInfo GetUpdateInfo() const;

  // Downloads this platform's file of the stored manifest and installs it over the executable.
  // kErrFolderNotWritable before the download when the executable's folder takes no new file.
  Result<void> ApplyUpdate(const Context& ctx);

 private:
  std::shared_ptr<const Manifest> storedManifest() const VALDRY_EXCLUDES(mu_);
  Result<void> checkSignature(const Context& ctx, std::string_view manifest);
  Result<void> checkWritable();
  Result<void> install(std::string_view bytes, const std::vector<unsigned char>& expected_sha256);

  const Options options_;
  mutable Mutex mu_;
  std::shared_ptr<const Manifest> manifest_ VALDRY_GUARDED_BY(mu_);  // never modified once stored
};

}  // namespace valdry::updater
