// Downloads a document through the Print action's download path (a print step that does
// nothing) and reports time and memory:
//   download_bench <warm-up url> <url>
// prints "bytes=<n> seconds=<s> rss_growth_kb=<kb> peak_rss_kb=<kb>", where rss_growth_kb is
// the peak resident size during the download minus the resident size before it (after a
// warm-up download has loaded the libraries' one-time state).
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "actions/print.h"

namespace {

using namespace valdry;

long StatusKb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  }
  return -1;
}

// Starts a new peak: the kernel resets VmHWM to the current resident size.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: download_bench <warm-up url> <url>\n";
    return 2;
  }
  std::int64_t bytes = 0;
  actions::Print print([&](const Context&, const std::string& path, const std::string&,
                           std::int64_t) -> Result<void> {
    struct stat st {};
    ::stat(path.c_str(), &st);
    bytes = st.st_size;
    return Ok();
  });
  if (auto warm = print.Execute(Context(), Json{{"url", argv[1]}}); !warm.ok()) {
    std::cerr << "warm-up: " << warm.error().Text() << "\n";
    return 1;
  }
  ResetPeak();
  const long before_kb = StatusKb("VmRSS");
  const auto start = std::chrono::steady_clock::now();
  auto printed = print.Execute(Context(), Json{{"url", argv[2]}});
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (!printed.ok()) {
    std::cerr << "download: " << printed.error().Text() << "\n";
    return 1;
  }
  const long peak_kb = StatusKb("VmHWM");
  std::printf("bytes=%lld seconds=%.3f rss_growth_kb=%ld peak_rss_kb=%ld\n",
              static_cast<long long>(bytes), took.count(), peak_kb - before_kb, peak_kb);
  return 0;
}
