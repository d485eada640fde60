// The platform's print step (print_linux.cpp, print_windows.cpp), used by Print, and the check
// of the document that Print makes before it (print.cpp).
#pragma once

#include <cstdint>
#include <string>

#include "common/context.h"
#include "common/error.h"

namespace valdry::actions {

// Prints the PDF at `pdf_path` with `copies` copies on `printer` (the default printer when
// empty) and returns once the print job has been handed over. The file has passed CheckIsPdf.
Result<void> PrintPdf(const Context& ctx, const std::string& pdf_path, const std::string& printer,
                      std::int64_t copies);

// What Print checks before the platform's step: the download's status is not examined, so
// an error page can arrive; a printer would print it as text. Refuses a file that does not
// begin as a PDF document does ("not a PDF document (it begins ...)").
Result<void> CheckIsPdf(const std::string& path);

}  // namespace valdry::actions
