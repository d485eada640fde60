// The platform's print step (print_linux.cpp, print_windows.cpp), used by Print.
#pragma once

#include <cstdint>
#include <string>

#include "common/context.h"
#include "common/error.h"

namespace valdry::actions {

// Prints the PDF at `pdf_path` with `copies` copies on `printer` (the default printer when
// empty) and returns once the print job has been handed over.
Result<void> PrintPdf(const Context& ctx, const std::string& pdf_path, const std::string& printer,
                      std::int64_t copies);

}  // namespace valdry::actions
