// The update manifest decoder on arbitrary bytes from the update server.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "updater/manifest.h"
#include "updater/service.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto manifest = valdry::updater::ParseManifest(text);
  if (manifest.ok()) {
    // What the service does next with a decoded manifest.
    (void)valdry::updater::CompareVersions(manifest->version, "2.0.9");
    (void)valdry::updater::EntryFor(*manifest, valdry::updater::CurrentPlatform());
  }
  return 0;
}
