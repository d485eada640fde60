// The path of the program's own executable file.
#pragma once

#include <filesystem>

#include "common/error.h"

namespace valdry::updater {

// The running executable's path as the system recorded it when this was first called
// (Service::New calls it at start-up). Later calls return the same path, so it still names
// the program's file after an update has moved the running image aside.
Result<std::filesystem::path> ExecutablePath();

}  // namespace valdry::updater
