// Stands in for SumatraPDF in the test builds of the Windows program (the real tool is not on
// this machine): it accepts the print tool's command line, writes it to standard output and
// reports success, so that the print step's extraction and launch are exercised.
#include <cstdio>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) std::printf("%s%s", i > 1 ? " " : "", argv[i]);
  std::printf("\n");
  return 0;
}
