// The version manifest that the update server publishes at /desktop/valdry/version.json, its
// bounded decoder, and the manifest entry that this build installs from.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"

namespace valdry::updater {

// Largest manifest accepted from the update server.
inline constexpr std::size_t kMaxManifestBytes = 1 << 20;

// One platform's file: its name under /desktop/valdry/ (empty: none published) and its
// SHA-256 digest in hexadecimal, either letter case.
struct PlatformInfo {
  std::string filename;
  std::string checksum;
};

struct Manifest {
  std::string version;
  PlatformInfo darwin;
  PlatformInfo windows;
  PlatformInfo linux_amd64;
  PlatformInfo linux_arm64;
  PlatformInfo linux_arm;  // 32-bit ARM (armhf: ARMv7 and later)
};

// A build's place in the manifest: its entry key ("linux_amd64"; empty when the manifest has
// no key for it) and the system and processor names in the manifest's words ("linux", "amd64").
struct Platform {
  std::string_view key;
  std::string_view os;
  std::string_view arch;
};

// The platform this program was built for.
Platform CurrentPlatform();

// The entry of `manifest` for `platform`, or an empty entry when the key is unknown.
PlatformInfo EntryFor(const Manifest& manifest, const Platform& platform);

// Decodes the first JSON value of `text` (text after it is ignored). It must be an object;
// missing keys and null read as empty, other keys are ignored, known keys of another JSON kind
// are an error.
Result<Manifest> ParseManifest(std::string_view text);

}  // namespace valdry::updater
