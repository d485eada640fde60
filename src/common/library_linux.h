// A shared library opened with dlopen when first needed (libcurl, libcups), and the functions
// looked up in it. The program links neither, so that a start that does not use them maps
// none of their dependencies.
// Threads: any, several at once (the dynamic loader serialises its own work).
#pragma once

#include <string>

#include "common/error.h"

namespace valdry {

class LoadedLibrary {
 public:
  // Opens `file` (a soname, or a path) with every symbol bound now. The library stays loaded
  // for the life of the process. The error is the loader's own text (dlerror).
  static Result<LoadedLibrary> Open(const std::string& file);

  // Points `fn` at the function `name` of the library; the error is the loader's text.
  template <typename F>
  Result<void> Find(F*& fn, const char* name) const {
    auto found = find(name);
    if (!found.ok()) return found.error();
    fn = reinterpret_cast<F*>(*found);
    return Ok();
  }

 private:
  explicit LoadedLibrary(void* handle) : handle_(handle) {}
  Result<void*> find(const char* name) const;

  void* handle_ = nullptr;
};

// The file a lazily loaded library is opened from: `built_in` (the soname found when the
// program was built), or in a build with test hooks the value of the environment variable
// `test_variable` when it is set (the tests name a file that cannot be loaded).
std::string LibraryFile(const char* built_in, const char* test_variable);

}  // namespace valdry
