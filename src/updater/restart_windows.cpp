// SpawnReplacement and WaitForPredecessor on Windows: CreateProcessW with this process's
// standard output and error, and a wait on the predecessor's process handle, after which the
// predecessor's old image is deleted.
#include <windows.h>
// windows.h must come first
#include <shellapi.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/process.h"
#include "common/win_text_windows.h"
#include "updater/executable.h"
#include "updater/replace.h"
#include "updater/restart.h"

namespace valdry::updater {
namespace {

std::vector<std::string> Arguments() {
  std::vector<std::string> arguments;
  int count = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
  if (argv == nullptr) return arguments;
  for (int i = 0; i < count; ++i) arguments.push_back(win::Narrow(argv[i]));
  LocalFree(argv);
  return arguments;
}

std::vector<std::string> Environment() {
  std::vector<std::string> environment;
  LPWCH block = GetEnvironmentStringsW();
  if (block == nullptr) return environment;
  for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
    environment.push_back(win::Narrow(entry));
  }
  FreeEnvironmentStringsW(block);
  return environment;
}

// A CREATE_UNICODE_ENVIRONMENT block: NUL-terminated entries, then one more NUL.
std::wstring EnvironmentBlock(const std::vector<std::string>& environment) {
  std::wstring block;
  for (const auto& entry : environment) {
    block += win::Widen(entry);
    block += L'\0';
  }
  block += L'\0';
  return block;
}

HANDLE Inheritable(HANDLE handle) {
  HANDLE copy = nullptr;
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, TRUE,
                       DUPLICATE_SAME_ACCESS)) {
    return nullptr;
  }
  return copy;
}

// The predecessor's image, left hidden beside the executable because Windows does not delete a
// running program's file, is free once the predecessor ended: removed, so that no stray file
// keeps the folder alive after an uninstaller took its own files.
void RemoveOldImage() {
  if (auto path = ExecutablePath()) (void)NativeFileSystem().Remove(OldFilePath(*path));
}

}  // namespace

Result<void> SpawnReplacement() {
  auto path = ExecutablePath();
  if (!path) return Error::Wrap("locate executable", path.error());
  auto arguments = Arguments();
  std::vector<std::string> argv{PathText(*path)};
  if (!arguments.empty()) argv.insert(argv.end(), arguments.begin() + 1, arguments.end());
  std::wstring command_line = win::Widen(process::WindowsCommandLine(argv));
  std::wstring environment =
      EnvironmentBlock(ReplacementEnvironment(Environment(), GetCurrentProcessId()));

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE null_input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  &inherit, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = null_input == INVALID_HANDLE_VALUE ? nullptr : null_input;
  startup.hStdOutput = Inheritable(GetStdHandle(STD_OUTPUT_HANDLE));
  startup.hStdError = Inheritable(GetStdHandle(STD_ERROR_HANDLE));

  PROCESS_INFORMATION process{};
  const BOOL started =
      CreateProcessW(path->c_str(), command_line.data(), nullptr, nullptr, TRUE,
                     CREATE_UNICODE_ENVIRONMENT, environment.data(), nullptr, &startup, &process);
  const DWORD code = started ? 0 : GetLastError();
  for (HANDLE handle : {startup.hStdInput, startup.hStdOutput, startup.hStdError}) {
    if (handle != nullptr) CloseHandle(handle);
  }
  if (!started) {
    return Error("fork/exec " + PathText(*path) + ": error " + std::to_string(code));
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return Ok();
}

Result<void> WaitForPredecessor(const Context& ctx, Context::Clock::duration limit) {
  const std::string name(kReplacesPidVariable);
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return Ok();
  const auto parsed = ParsePid(value);
  _putenv_s(name.c_str(), "");  // removes it from this process's environment
  if (!parsed || *parsed == static_cast<long long>(GetCurrentProcessId())) return Ok();

  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(*parsed));
  if (process == nullptr) {  // already gone
    RemoveOldImage();
    return Ok();
  }
  const auto deadline = Context::Clock::now() + limit;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  Result<void> result = Error("process " + std::to_string(*parsed) + " still running after " +
                              std::to_string(seconds) + "s");
  while (Context::Clock::now() < deadline) {
    if (auto alive = ctx.Check(); !alive) {
      result = alive.error();
      break;
    }
    if (WaitForSingleObject(process, 100) == WAIT_OBJECT_0) {
      result = Ok();
      break;
    }
  }
  CloseHandle(process);
  if (result.ok()) RemoveOldImage();
  return result;
}

}  // namespace valdry::updater
