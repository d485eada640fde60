/*
 * Turns the manifest's JSON text into a Manifest and picks the entry that fits a platform.
 * ParseManifest reads the version and then the platform entries through two helpers that share one
 * rule for missing, null and wrongly typed members, and it stops at the first error.
 * CurrentPlatform is settled by the preprocessor at build time, and its key is what EntryFor
 * compares. An unknown key and an entry absent from the manifest both end as an empty
 * PlatformInfo.
 */
#include "updater/manifest.h"

#include "common/json.h"

namespace valdry::updater {
namespace {

// The text at `key`: empty when missing or null, an error for any other non-string kind.
Result<std::string> TextMember(const Json& object, const char* key, std::string_view where) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::string();
  if (!it->is_string()) {
    return Error(std::string(where) + "\"" + key + "\" is not a string");
  }
  return it->get<std::string>();
}

Result<PlatformInfo> EntryMember(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return PlatformInfo{};
  if (!it->is_object()) return Error(std::string("\"") + key + "\" is not an object");
  // The prefix makes an error name the entry as well as the member: a number as the checksum of
  // linux_arm gives: linux_arm."checksum" is not a string.
  const std::string where = std::string(key) + ".";
  auto filename = TextMember(*it, "filename", where);
  if (!filename) return filename.error();
  auto checksum = TextMember(*it, "checksum", where);
  if (!checksum) return checksum.error();
  return PlatformInfo{std::move(*filename), std::move(*checksum)};
}

}  // namespace

// On Windows and macOS the key leaves out the processor, so both architectures take the same
// manifest entry; on Linux the key includes it.
Platform CurrentPlatform() {
#if defined(_WIN32)
#if defined(_M_ARM64) || defined(__aarch64__)
  return {"windows", "windows", "arm64"};
#else
  return {"windows", "windows", "amd64"};
#endif
#elif defined(__APPLE__)
#if defined(__aarch64__)
  return {"darwin", "darwin", "arm64"};
#else
  return {"darwin", "darwin", "amd64"};
#endif
#elif defined(__linux__) && defined(__x86_64__)
  return {"linux_amd64", "linux", "amd64"};
#elif defined(__linux__) && defined(__aarch64__)
  return {"linux_arm64", "linux", "arm64"};
#elif defined(__linux__) && defined(__arm__)
  return {"linux_arm", "linux", "arm"};  // 32-bit Raspberry Pi systems (armhf)
#elif defined(__linux__) && defined(__i386__)
  // With an empty key EntryFor finds no entry, while the system and processor names still describe
  // the build.
  return {"", "linux", "386"};
#else
  return {"", "unknown", "unknown"};
#endif
}

PlatformInfo EntryFor(const Manifest& manifest, const Platform& platform) {
  if (platform.key == "windows") return manifest.windows;
  if (platform.key == "darwin") return manifest.darwin;
  if (platform.key == "linux_amd64") return manifest.linux_amd64;
  if (platform.key == "linux_arm64") return manifest.linux_arm64;
  if (platform.key == "linux_arm") return manifest.linux_arm;
  return {};
}

Result<Manifest> ParseManifest(std::string_view text) {
  auto parsed = ParseJson(text, /*allow_trailing=*/true);
  if (!parsed) return parsed.error();
  const Json& object = *parsed;
  if (!object.is_object()) return Error("manifest is not a JSON object");

  Manifest manifest;
  auto version = TextMember(object, "version", "");
  if (!version) return version.error();
  manifest.version = std::move(*version);
  // The pointers lead into the local manifest, which the loop fills in place. A new platform needs
  // a row here, a field in Manifest and a branch in EntryFor.
  const std::pair<const char*, PlatformInfo*> entries[] = {
      {"darwin", &manifest.darwin},           {"windows", &manifest.windows},
      {"linux_amd64", &manifest.linux_amd64}, {"linux_arm64", &manifest.linux_arm64},
      {"linux_arm", &manifest.linux_arm},
  };
  for (const auto& [key, slot] : entries) {
    auto entry = EntryMember(object, key);
    if (!entry) return entry.error();
    *slot = std::move(*entry);
  }
  return manifest;
}

}  // namespace valdry::updater
