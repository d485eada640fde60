// The print step of the Windows build: the SumatraPDF reader, carried inside the program as a
// built-in image, extracted once per process into the temporary directory and run silently.
// The parts here are platform-neutral so that every build tests them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace valdry::actions::print_tool {

inline constexpr std::string_view kDirName = "orvi-valdry";
inline constexpr std::string_view kExeName = "SumatraPDF.exe";

// The tool's arguments: "-silent" "-print-settings" "fit,<copies>x", then "-print-to" and the
// printer (or "-print-to-default" when it is empty), then the PDF's path.
std::vector<std::string> Arguments(const std::string& pdf_path, const std::string& printer,
                                   std::int64_t copies);

// The once-per-process extraction of the tool image into `dir`/SumatraPDF.exe. A file already
// there is used as it is only when its SHA-256 digest is the image's; any other is replaced
// by the image, written beside it ("SumatraPDF.exe.<n>.tmp") and moved over it. Such files
// that earlier extractions left behind are removed first, once untouched for ten minutes
// (younger ones may be another process's extraction in progress). The outcome, path or error,
// is kept for the life of the object. Threads: any; the first caller extracts and concurrent
// callers wait.
class Extraction {
 public:
  Extraction(std::filesystem::path dir, std::string_view image);

  // The tool's path, or the error of the one extraction: "create sumatra dir: ..." or
  // "write sumatra exe: ..." (the file cannot be written or put in the tool's place).
  Result<std::string> ToolPath();

 private:
  Result<std::string> extract() const;

  std::filesystem::path dir_;
  std::string_view image_;
  std::once_flag once_;
  std::optional<Result<std::string>> outcome_;
};

// Extracts the tool (once) and runs it on the PDF with no shell, no input and its output
// discarded, waiting for it to exit. Errors: the extraction's, or the tool's failure to start
// or non-zero exit status ("exit status 3") unchanged.
Result<void> PrintWithTool(const Context& ctx, Extraction& tool, const std::string& pdf_path,
                           const std::string& printer, std::int64_t copies);

}  // namespace valdry::actions::print_tool
