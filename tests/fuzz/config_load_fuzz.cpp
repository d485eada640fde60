// Load of arbitrary file bytes: must return a record or an error, never crash or hang.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "config/config.h"

namespace {

const std::string kFile = [] {
  const auto home =
      std::filesystem::temp_directory_path() / ("valdry-fuzz-" + std::to_string(getpid()));
  setenv("XDG_DATA_HOME", home.c_str(), 1);
  return *valdry::config::Path("fuzz");
}();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::ofstream(kFile, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  auto loaded = valdry::config::Load("fuzz");
  if (loaded.ok()) {
    // Whatever loads must encode and decode back to the same record.
    auto again = valdry::config::Decode(valdry::config::Encode(*loaded));
    if (!again.ok() || !(*again == *loaded)) std::abort();
  }
  return 0;
}
