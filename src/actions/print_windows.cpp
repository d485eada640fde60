#include <cstddef>
#include <filesystem>
#include <string_view>

#include "actions/print_step.h"
#include "actions/print_tool.h"
#include "common/file.h"

// The pinned SumatraPDF build (third_party/print-tool), embedded at build time.
extern const unsigned char valdry_sumatra_image[];
extern const std::size_t valdry_sumatra_image_size;

namespace valdry::actions {
namespace {

std::filesystem::path ToolDirectory() {
  const std::string temp = file::TempDirectory();
  return std::filesystem::path(std::u8string(temp.begin(), temp.end())) / print_tool::kDirName;
}

}  // namespace

Result<void> PrintPdf(const Context& ctx, const std::string& pdf_path, const std::string& printer,
                      std::int64_t copies) {
  // Extracted at the first print that reaches this step, never again in this process.
  static print_tool::Extraction extraction(
      ToolDirectory(), std::string_view(reinterpret_cast<const char*>(valdry_sumatra_image),
                                        valdry_sumatra_image_size));
  return print_tool::PrintWithTool(ctx, extraction, pdf_path, printer, copies);
}

}  // namespace valdry::actions
