// Running other programs: each argument passed on its own, never through a command shell,
// standard input from the null device, standard error discarded, standard output captured or
// discarded. Threads: any thread may run programs, several at once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace valdry::process {

// Error kind of a program that ran and ended unsuccessfully: "exit status 3" (or, on Linux,
// "terminated by signal 9").
inline constexpr std::string_view kErrExitStatus = "exit status";

struct Command {
  std::string program;               // a path, or a bare name looked up in the search path
  std::vector<std::string> args;     // the arguments after the program name
  bool capture_output = false;       // collect standard output (else it is discarded)
  std::size_t max_output = 1 << 20;  // more captured output than this is an error
};

// Starts `command`, waits for it to exit and returns its captured standard output (empty when
// not captured). Errors: "start <program>: <reason>" when it cannot be started, kErrExitStatus
// when it exits with a status other than 0, "<program>: output larger than N bytes", or the
// Context's error when the Context ends first (the program is then killed).
Result<std::string> Run(const Context& ctx, const Command& command);

// The Windows command line that hands `args` (program first) to a program unchanged, quoted
// for the C runtime's parser (CommandLineToArgvW rules). Used by the Windows build.
std::string WindowsCommandLine(const std::vector<std::string>& args);

}  // namespace valdry::process
