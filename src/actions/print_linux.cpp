#include <filesystem>

#include <fmt/format.h>

#include "actions/print_step.h"
#include "common/text.h"
#include "printers/cups_linux.h"

namespace valdry::actions {
namespace {

// The CUPS destination named `printer`, or the default one (the server's default, or the
// user's choice in lpoptions or the environment) when it is empty. Looking it up first gives
// CUPS's own words for an unknown name; submitting to one reports only an internal error.
Result<std::string> Destination(const printers::CupsApi& cups, const std::string& printer) {
  cups_dest_t* dest =
      cups.get_named_dest(CUPS_HTTP_DEFAULT, printer.empty() ? nullptr : printer.c_str(), nullptr);
  if (dest == nullptr) {
    if (!printer.empty()) {
      return Error(fmt::format("print on {}: {}", Quote(printer), cups.last_error_string()));
    }
    if (cups.last_error() <= IPP_STATUS_OK_CONFLICTING ||
        cups.last_error() == IPP_STATUS_ERROR_NOT_FOUND) {
      return Error("no default printer");
    }
    return Error(fmt::format("find default printer: {}", cups.last_error_string()));
  }
  std::string name = dest->name;
  cups.free_dests(1, dest);
  return name;
}

}  // namespace

Result<void> PrintPdf(const Context& /*ctx*/, const std::string& pdf_path,
                      const std::string& printer, std::int64_t copies) {
  const auto& loaded = printers::Cups();
  if (!loaded.ok()) return loaded.error();
  const printers::CupsApi& cups = **loaded;
  auto destination = Destination(cups, printer);
  if (!destination.ok()) return destination.error();
  const std::string& name = *destination;
  cups_option_t* options = nullptr;
  int count = 0;
  // Copies of 0 or below go to CUPS as they are; its refusal is the error.
  count = cups.add_option("copies", std::to_string(copies).c_str(), count, &options);
  count = cups.add_option("fit-to-page", "true", count, &options);
  count = cups.add_option("document-format", CUPS_FORMAT_PDF, count, &options);
  const std::string title = std::filesystem::path(pdf_path).filename().string();
  const int job = cups.print_file2(CUPS_HTTP_DEFAULT, name.c_str(), pdf_path.c_str(), title.c_str(),
                                   count, options);
  cups.free_options(count, options);
  if (job <= 0) {
    return Error(fmt::format("print on {}: {}", Quote(name), cups.last_error_string()));
  }
  return Ok();
}

}  // namespace valdry::actions
