#include "actions/print_tool.h"

#include <fmt/format.h>

#include "common/file.h"
#include "common/process.h"

namespace valdry::actions::print_tool {
namespace {

namespace fs = std::filesystem;

constexpr auto kToolPermissions = fs::perms::owner_all | fs::perms::group_read |
                                  fs::perms::group_exec | fs::perms::others_read |
                                  fs::perms::others_exec;

std::string Utf8(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

Result<void> WriteImage(const std::string& path, std::string_view image) {
  auto file = file::File::Open(path, file::Create::kTruncate, 0755);
  if (!file.ok()) return file.error();
  if (auto written = file->Write(image); !written.ok()) return written.error();
  return file->Close();
}

}  // namespace

std::vector<std::string> Arguments(const std::string& pdf_path, const std::string& printer,
                                   std::int64_t copies) {
  std::vector<std::string> args{"-silent", "-print-settings", fmt::format("fit,{}x", copies)};
  if (printer.empty()) {
    args.emplace_back("-print-to-default");
  } else {
    args.emplace_back("-print-to");
    args.push_back(printer);
  }
  args.push_back(pdf_path);
  return args;
}

Extraction::Extraction(fs::path dir, std::string_view image)
    : dir_(std::move(dir)), image_(image) {}

Result<std::string> Extraction::ToolPath() {
  std::call_once(once_, [this] { outcome_ = extract(); });
  return *outcome_;
}

Result<std::string> Extraction::extract() const {
  std::error_code ec;
  if (fs::create_directories(dir_, ec)) fs::permissions(dir_, kToolPermissions, ec);
  if (ec) {
    return Error::Wrap("create sumatra dir",
                       Error(fmt::format("mkdir {}: {}", Utf8(dir_), ec.message())));
  }
  const std::string path = Utf8(dir_ / kExeName);
  // Same size means same tool: the image is not compared byte by byte, and ordinary
  // prints do not rewrite it.
  const auto size = fs::file_size(dir_ / kExeName, ec);
  if (!ec && size == image_.size()) return path;
  if (auto written = WriteImage(path, image_); !written.ok()) {
    return Error::Wrap("write sumatra exe", written.error());
  }
  return path;
}

Result<void> PrintWithTool(const Context& ctx, Extraction& tool, const std::string& pdf_path,
                           const std::string& printer, std::int64_t copies) {
  auto path = tool.ToolPath();
  if (!path.ok()) return path.error();
  auto ran = process::Run(ctx, {.program = *path, .args = Arguments(pdf_path, printer, copies)});
  if (!ran.ok()) return ran.error();
  return Ok();
}

}  // namespace valdry::actions::print_tool
