#include "actions/print_tool.h"

#include <cstdint>
#include <random>

#include <fmt/format.h>

#include "common/file.h"
#include "common/process.h"
#include "common/sha256.h"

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

// Exclusive creation fails only on a name collision, so a few tries are plenty.
constexpr int kTempNameTries = 100;

// Whether the file at `path` holds exactly `image`, judged by SHA-256 digests. A file that
// cannot be read, is no regular file or differs in size does not (and costs no hashing).
// Called once per process, so the image's digest is computed once.
bool HoldsImage(const std::string& path, std::string_view image) {
  auto contents = file::ReadRegularFile(path, image.size());
  if (!contents.ok() || contents->size() != image.size()) return false;
  auto found = Sha256(*contents);
  auto wanted = Sha256(image);
  return found.ok() && wanted.ok() && *found == *wanted;
}

// A new file "<path>.<random>.tmp" beside `path`, created exclusively so that two processes
// extracting at once never write into the same one.
Result<file::File> CreateBeside(const std::string& path) {
  std::mt19937 generator{std::random_device{}()};
  for (int attempt = 0;; ++attempt) {
    const std::string temp =
        fmt::format("{}.{}.tmp", path, static_cast<std::uint32_t>(generator()));
    auto created = file::File::Open(temp, file::Create::kExclusive, 0755);
    if (created.ok() || !created.error().Is(file::kErrExists) || attempt + 1 >= kTempNameTries) {
      return created;
    }
  }
}

// Writes the image beside `path` and moves it over `path`: a print running the tool at the
// same time, in this process or another, finds the old file or the whole new one.
Result<void> WriteImage(const std::string& path, std::string_view image) {
  auto file = CreateBeside(path);
  if (!file.ok()) return file.error();
  const std::string temp = file->Path();
  Result<void> done = file->Write(image);
  // Closed whatever the write did: Windows removes no open file.
  Result<void> closed = file->Close();
  if (done.ok()) done = closed;
  if (done.ok()) done = file::Replace(temp, path);
  if (!done.ok()) file::RemoveQuietly(temp);
  return done;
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
  // The folder outlives the process and anyone may have left a file there: an older tool, a
  // half-written one, another program of the same size. Only the image itself is run.
  if (HoldsImage(path, image_)) return path;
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
