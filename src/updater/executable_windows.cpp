/*
 * Asks Windows for the path of the process's main module and keeps the first outcome, an error
 * included, for later calls.
 */
#include <windows.h>

#include <string>

#include "updater/executable.h"

namespace valdry::updater {
namespace {

Result<std::filesystem::path> ModuleFileName() {
  std::wstring buffer(MAX_PATH, L'\0');
  while (true) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return Error("GetModuleFileNameW failed: error " + std::to_string(GetLastError()));
    // A path that fits returns its length without the terminator, which is less than the buffer's
    // size.
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    buffer.resize(buffer.size() * 2);  // truncated: the path is longer than the buffer
  }
}

}  // namespace

Result<std::filesystem::path> ExecutablePath() {
  static const Result<std::filesystem::path> path = ModuleFileName();
  return path;
}

}  // namespace valdry::updater
