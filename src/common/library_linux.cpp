#include "common/library_linux.h"

#include <dlfcn.h>

#include <cstdlib>

namespace valdry {
namespace {

// The text of the calling thread's last failed dlopen or dlsym (glibc keeps one per thread).
std::string LastDlError() {
  const char* text = dlerror();
  return text != nullptr ? text : "unknown loader error";
}

}  // namespace

Result<LoadedLibrary> LoadedLibrary::Open(const std::string& file) {
  // Local binding: the library's symbols do not become candidates for anything loaded later.
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return Error(LastDlError());
  return LoadedLibrary(handle);
}

Result<void*> LoadedLibrary::find(const char* name) const {
  dlerror();  // clears an earlier text
  void* symbol = dlsym(handle_, name);
  if (symbol == nullptr) return Error(LastDlError());
  return symbol;
}

std::string LibraryFile(const char* built_in, [[maybe_unused]] const char* test_variable) {
#ifdef VALDRY_TEST_HOOKS
  if (const char* file = std::getenv(test_variable); file != nullptr && *file != '\0') return file;
#endif
  return built_in;
}

}  // namespace valdry
