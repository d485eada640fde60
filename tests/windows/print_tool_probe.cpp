// What the print tool's unit tests of the Windows build extract and run in place of the shell
// script their Linux build uses, with the same behaviour: it writes its arguments, one a line,
// to "<itself>.args" and exits with the status found in "<itself>.status" (0 when none).
#include <windows.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  wchar_t self[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
  const std::wstring path(self, length);
  if (FILE* args = _wfopen((path + L".args").c_str(), L"wb")) {
    for (int i = 1; i < argc; ++i) std::fprintf(args, "%s\n", argv[i]);
    std::fclose(args);
  }
  int status = 0;
  if (FILE* wanted = _wfopen((path + L".status").c_str(), L"rb")) {
    if (std::fscanf(wanted, "%d", &status) != 1) status = 0;
    std::fclose(wanted);
  }
  return status;
}
