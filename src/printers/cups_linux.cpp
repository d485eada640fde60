/*
 * Opens libcups at run time and looks up its functions into one static table; Cups() keeps the
 * first outcome, so a failed load is not tried again.
 */
#include "printers/cups_linux.h"

#include "common/library_linux.h"

namespace valdry::printers {
namespace {

Result<const CupsApi*> Load() {
  static CupsApi api;
  auto library = LoadedLibrary::Open(LibraryFile(VALDRY_CUPS_SONAME, "VALDRY_TEST_CUPS_LIBRARY"));
  if (!library.ok()) return Error::Wrap("CUPS unavailable", library.error());
  // One missing function fails the whole load, so no half-filled table gets out.
  for (auto found : {
           library->Find(api.get_dests2, "cupsGetDests2"),
           library->Find(api.get_named_dest, "cupsGetNamedDest"),
           library->Find(api.free_dests, "cupsFreeDests"),
           library->Find(api.add_option, "cupsAddOption"),
           library->Find(api.free_options, "cupsFreeOptions"),
           library->Find(api.print_file2, "cupsPrintFile2"),
           library->Find(api.last_error, "cupsLastError"),
           library->Find(api.last_error_string, "cupsLastErrorString"),
       }) {
    if (!found.ok()) return Error::Wrap("CUPS unavailable", found.error());
  }
  return &api;
}

}  // namespace

const Result<const CupsApi*>& Cups() {
  // Concurrent first callers wait for this one initialisation, so Load() fills its table without a
  // lock.
  static const Result<const CupsApi*> loaded = Load();
  return loaded;
}

}  // namespace valdry::printers
