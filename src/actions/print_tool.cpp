#include "actions/print_tool.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <system_error>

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

// The file an extraction writes before moving it over the tool: "SumatraPDF.exe.<n>.tmp".
std::string TempName(const std::string& path, std::uint32_t n) {
  return fmt::format("{}.{}.tmp", path, n);
}

bool IsTempName(std::string_view name) {
  const std::string prefix = std::string(kExeName) + ".";
  constexpr std::string_view kSuffix = ".tmp";
  if (name.size() <= prefix.size() + kSuffix.size() || !name.starts_with(prefix) ||
      !name.ends_with(kSuffix)) {
    return false;
  }
  const std::string_view n =
      name.substr(prefix.size(), name.size() - prefix.size() - kSuffix.size());
  return std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Removes the temporary files that extractions cut short (a process ended while writing) left
// in `dir`; nothing else would. Their names are random, so they tell neither whose a file is nor
// whether its writer still runs, and another copy of the program may be extracting into the same
// folder right now. But an extraction writes its file in one go and moves it in place at once,
// within seconds: a temporary file untouched for kStaleTempAge has no writer any more. Younger
// ones, and anything not named and made as an extraction's file, are left alone.
constexpr auto kStaleTempAge = std::chrono::minutes(10);

void RemoveStaleTemps(const fs::path& dir) {
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    std::error_code entry_ec;
    if (!IsTempName(Utf8(path.filename())) || !fs::is_regular_file(it->symlink_status(entry_ec))) {
      continue;
    }
    const auto written = fs::last_write_time(path, entry_ec);
    if (entry_ec || now - written < kStaleTempAge) continue;
    file::RemoveQuietly(Utf8(path));  // Windows removes no file that is still open
  }
}

// A new file TempName(path, <random>) beside `path`, created exclusively so that two processes
// extracting at once never write into the same one.
Result<file::File> CreateBeside(const std::string& path) {
  std::mt19937 generator{std::random_device{}()};
  for (int attempt = 0;; ++attempt) {
    const std::string temp = TempName(path, static_cast<std::uint32_t>(generator()));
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
  RemoveStaleTemps(dir_);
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
