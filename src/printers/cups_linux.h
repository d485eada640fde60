// libcups, opened at its first use: the functions the printer listing and the print step
// (actions/print_linux.cpp) call, looked up once. The program does not link libcups, so that
// a start maps its dependencies (gnutls, avahi, dbus, ...) only when printers are listed.
// Threads: any, several at once.
#pragma once

#include <cups/cups.h>

#include "common/error.h"

namespace valdry::printers {

struct CupsApi {
  decltype(&cupsGetDests2) get_dests2;
  decltype(&cupsGetNamedDest) get_named_dest;
  decltype(&cupsFreeDests) free_dests;
  decltype(&cupsAddOption) add_option;
  decltype(&cupsFreeOptions) free_options;
  decltype(&cupsPrintFile2) print_file2;
  decltype(&cupsLastError) last_error;
  decltype(&cupsLastErrorString) last_error_string;
};

// The table, loaded by the first call; every later call gives the same table or the same
// error: "CUPS unavailable: <the loader's text>".
const Result<const CupsApi*>& Cups();

}  // namespace valdry::printers
