// Whether a unit test program runs under qemu-user (scripts/qemu-run sets QEMU_LD_PREFIX, which
// qemu passes on to the program it runs), for the few checks that the emulator cannot show.
#pragma once

#include <cstdlib>

namespace valdry::emulation {

// Under qemu-user a program that cannot be started looks like one that exited with status 127:
// qemu runs the C library's vfork-style spawn as a plain fork, so the child cannot hand its
// failed exec back to the parent, and posix_spawn reports success.
inline bool UnderQemuUser() { return std::getenv("QEMU_LD_PREFIX") != nullptr; }

}  // namespace valdry::emulation
