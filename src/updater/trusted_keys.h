// The public keys, fixed at build time, whose signature of the update manifest the program
// accepts (CMake VALDRY_UPDATE_PUBLIC_KEYS: PEM files, several so that a key can be rotated:
// one release trusts the old and the new key, the next only the new one). None: the build
// takes the manifest unsigned, as an update server that does not sign serves it.
// Threads: any.
#pragma once

#include <string>
#include <vector>

namespace valdry::updater {

const std::vector<std::string>& TrustedUpdateKeys();

}  // namespace valdry::updater
