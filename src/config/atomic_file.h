// Crash-safe file replacement: write a temporary file in the same folder, flush it to disk,
// rename it over the target. Readers see the old or the new content, never a mix.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace valdry::config {

// Replaces `path` with `content`. A new file gets `mode`; an existing file keeps its mode.
Result<void> WriteFileAtomically(const std::string& path, std::string_view content, unsigned mode);

}  // namespace valdry::config
