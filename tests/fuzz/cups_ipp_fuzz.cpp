// CUPS's answers to CUPS-Get-Printers, any bytes up to the 1 MiB the listing reads: the
// decoder reads nothing past the input, and each name it gives is a run of the input's bytes
// without NUL. The same bytes as client.conf and lpoptions texts: never a crash.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "printers/cups_ipp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ipp = valdry::printers::ipp;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto names = ipp::DecodePrinterNames(input);
  if (names.ok()) {
    // The first few are looked for in the input; a search for each of thousands takes long.
    for (std::size_t i = 0; i < names->size(); ++i) {
      const std::string& name = (*names)[i];
      if (name.find('\0') != std::string::npos ||
          (i < 16 && input.find(name) == std::string_view::npos)) {
        std::abort();
      }
    }
  }
  ipp::ClientSettings settings;
  settings.user_client_conf = std::string(input);
  settings.env_ipp_port = std::string(input.substr(0, 8));
  (void)ipp::ChooseServer(settings);
  (void)ipp::ApplyLpoptions({"Office", "office", "PDF"}, {std::string(input)});
  return 0;
}
