// The program that the process tests of the Windows build run in place of the POSIX tools
// (printf, sh, head, sleep) their Linux build uses. Its first argument names what it does:
//   args A...       each further argument on a line of its own, as [A]
//   cat-err-out     copies standard input to standard output, writes "err" to standard error,
//                   then "out"
//   exit N          writes "partial", exits with status N
//   bytes N         writes N zero bytes
//   sleep S         sleeps S seconds
// Standard output is binary, so that a line ends in "\n" as on Linux.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stdin), _O_BINARY);
  const std::string what = argc > 1 ? argv[1] : "";
  const char* value = argc > 2 ? argv[2] : "0";
  if (what == "args") {
    for (int i = 2; i < argc; ++i) std::printf("[%s]\n", argv[i]);
  } else if (what == "cat-err-out") {
    char buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof(buffer), stdin)) > 0) {
      std::fwrite(buffer, 1, got, stdout);
    }
    std::fputs("err\n", stderr);
    std::printf("out\n");
  } else if (what == "exit") {
    std::printf("partial\n");
    return std::atoi(value);
  } else if (what == "bytes") {
    const std::vector<char> zeros(static_cast<std::size_t>(std::atol(value)), '\0');
    std::fwrite(zeros.data(), 1, zeros.size(), stdout);
  } else if (what == "sleep") {
    Sleep(static_cast<DWORD>(std::atoi(value)) * 1000);
  } else {
    std::fprintf(stderr, "process_probe: unknown request \"%s\"\n", what.c_str());
    return 2;
  }
  return 0;
}
