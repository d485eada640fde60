// The few POSIX calls the unit tests use to set up their surroundings, for the Windows build of
// the tests (mingw's C runtime has no setenv, unsetenv or mkdtemp). Included into every test
// source of that build by the compiler (-include); the program itself never sees it.
#pragma once

#ifdef _WIN32
#include <direct.h>
#include <io.h>

#include <cstdlib>
#include <cstring>

inline int setenv(const char* name, const char* value, int overwrite) {
  if (!overwrite && std::getenv(name) != nullptr) return 0;
  return _putenv_s(name, value) == 0 ? 0 : -1;
}

inline int unsetenv(const char* name) { return _putenv_s(name, "") == 0 ? 0 : -1; }

// `pattern` ends in XXXXXX, which is replaced by a name that did not exist; that folder is made.
inline char* mkdtemp(char* pattern) {
  if (_mktemp_s(pattern, std::strlen(pattern) + 1) != 0) return nullptr;
  return _mkdir(pattern) == 0 ? pattern : nullptr;
}
#endif
