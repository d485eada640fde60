/*
 * Answers the identity probe's platform questions on Windows from Win32 calls and, for version and
 * release alike, from the output of the ver command. Each of those two questions starts its own
 * child process and blocks until it ends. Names from the wide-character calls pass through
 * win::Narrow, while the output of ver stays as bytes.
 */
#define SECURITY_WIN32
#include <windows.h>
// windows.h must come first
#include <security.h>

#include <string>

#include "common/win_text_windows.h"
#include "sysinfo/probes.h"

namespace valdry::sysinfo {
namespace {

std::string Trim(const std::string& text) {
  const char* space = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(space);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// Runs "cmd /C ver" without a console window and returns its trimmed output as bytes, with no
// code-page conversion; empty when it cannot start or exits with a non-zero status.
std::string RunVer() {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return {};
  // The pipe is created with both ends inheritable; the child needs only the write end.
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = write_end;
  startup.hStdError = write_end;
  PROCESS_INFORMATION process{};
  std::wstring command = L"cmd /C ver";
  const BOOL started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE,
                                      CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process);
  // This copy of the write end must be closed before reading: ReadFile sees the end of the pipe
  // only once no write handle is left, so the loop below would otherwise never finish.
  CloseHandle(write_end);
  if (!started) {
    CloseHandle(read_end);
    return {};
  }
  std::string output;
  char chunk[512];
  DWORD got = 0;
  while (ReadFile(read_end, chunk, sizeof chunk, &got, nullptr) && got > 0)
    output.append(chunk, got);
  CloseHandle(read_end);
  // The output is drained before this wait, so a child facing a full pipe cannot block while its
  // parent waits for it to exit.
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD exit_code = 1;
  GetExitCodeProcess(process.hProcess, &exit_code);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  return exit_code == 0 ? Trim(output) : std::string();
}

}  // namespace

std::string PlatformName() { return "Windows"; }

std::string HostName() {
  wchar_t name[256];
  DWORD size = 256;
  if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, name, &size)) return {};
  return win::Narrow(std::wstring(name, size));
}

std::string OsVersion() { return RunVer(); }

std::string OsRelease() { return RunVer(); }

std::string CurrentUsername() {
  wchar_t name[512];
  ULONG size = 512;
  if (!GetUserNameExW(NameSamCompatible, name, &size)) return {};
  return win::Narrow(std::wstring(name, size));
}

}  // namespace valdry::sysinfo
