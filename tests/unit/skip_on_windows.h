// Marks a test as skipped in the Windows build of the tests (run under wine) when what it checks
// does not exist there (POSIX tools, file mode bits, fork); the reason names what is missing.
#pragma once

#include <gtest/gtest.h>

#ifdef _WIN32
#define VALDRY_SKIP_ON_WINDOWS(reason) GTEST_SKIP() << (reason)
#else
#define VALDRY_SKIP_ON_WINDOWS(reason) static_cast<void>(reason)
#endif
