#include "actions/print.h"

#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <random>

#include <fmt/format.h>

#include "actions/print_step.h"
#include "applog/log.h"
#include "common/file.h"
#include "common/text.h"
#include "net/http/client.h"

namespace valdry::actions {
namespace {

constexpr std::string_view kPdfMagic = "%PDF-";

// Exclusive creation fails only on a name collision, so a few tries are plenty; the limit
// only keeps a broken directory from looping forever.
constexpr int kTempNameTries = 10000;

std::uint32_t RandomNumber() {
  thread_local std::mt19937 generator{std::random_device{}()};
  return static_cast<std::uint32_t>(generator());
}

// A new file "orvi-print-<random decimal>.pdf" in the temporary directory, created
// exclusively so that concurrent prints never share one.
Result<file::File> CreateTempPdf() {
  const std::filesystem::path dir = file::TempDirectory();
  for (int attempt = 0;; ++attempt) {
    const auto path = dir / fmt::format("orvi-print-{}.pdf", RandomNumber());
    auto created = file::File::Open(path.string(), file::Create::kExclusive, 0600);
    if (created.ok() || !created.error().Is(file::kErrExists) || attempt + 1 >= kTempNameTries) {
      return created;
    }
  }
}

// Deletes the temporary file when the print ends, whatever the outcome.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::string path) : path_(std::move(path)) {}
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;
  ~RemoveOnExit() { file::RemoveQuietly(path_); }

 private:
  std::string path_;
};

// The largest document a print downloads: the build's default, which a test build lets
// VALDRY_TEST_MAX_PDF_BYTES lower so that a test need not send half a gigabyte.
std::uint64_t MaxPdfBytes() {
  std::uint64_t limit = VALDRY_DEFAULT_MAX_PDF_BYTES;
#ifdef VALDRY_TEST_HOOKS
  if (const char* value = std::getenv("VALDRY_TEST_MAX_PDF_BYTES")) {
    if (auto parsed = ParseDecimal(value)) limit = static_cast<std::uint64_t>(*parsed);
  }
#endif
  return limit;
}

// Downloads `url` into `pdf` as a stream, at most MaxPdfBytes(), and closes it.
Result<void> Download(const Context& ctx, net::http::Client& http, const std::string& url,
                      file::File& pdf) {
  if (auto valid = net::http::ValidateUrl(url); !valid.ok()) return valid.error();
  const std::uint64_t limit = MaxPdfBytes();
  std::uint64_t received = 0;
  std::optional<Error> too_large;
  std::optional<Error> write_error;
  // The status code is not looked at: whatever body arrives is what gets printed.
  auto status = http.Stream(ctx, {.url = url}, [&](std::string_view chunk) -> Result<void> {
    // An endless or huge answer would otherwise fill the disk.
    if (chunk.size() > limit - received) {
      too_large = Error(fmt::format("response body larger than {} bytes", limit));
      return *too_large;
    }
    received += chunk.size();
    auto written = pdf.Write(chunk);
    if (!written.ok()) write_error = written.error();
    return written;
  });
  if (too_large) return Error::Wrap("download pdf", *too_large);
  if (write_error) return Error::Wrap("write pdf", *write_error);
  if (!status.ok()) {
    // A body that breaks off on the way could not be copied into the file.
    if (status.error().Is(net::http::kErrBody)) return Error::Wrap("write pdf", status.error());
    return Error::Wrap("download pdf", status.error());
  }
  return pdf.Close();
}

// The platform's print step behind the document check, which is the same on every platform.
Result<void> CheckedPrintPdf(const Context& ctx, const std::string& pdf_path,
                             const std::string& printer, std::int64_t copies) {
  if (auto pdf = CheckIsPdf(pdf_path); !pdf.ok()) return pdf.error();
  return PrintPdf(ctx, pdf_path, printer, copies);
}

}  // namespace

Result<void> CheckIsPdf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::array<char, 16> head{};
  in.read(head.data(), head.size());
  const std::string_view start(head.data(), static_cast<std::size_t>(in.gcount()));
  if (start.substr(0, kPdfMagic.size()) == kPdfMagic) return Ok();
  return Error(fmt::format("not a PDF document (it begins {})", Quote(start)));
}

std::int64_t CopiesFrom(const Payload& payload) {
  if (!payload.is_object()) return 1;
  auto it = payload.find("copies");
  if (it == payload.end() || !it->is_number()) return 1;
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return value > kMax ? std::numeric_limits<std::int64_t>::max()
                        : static_cast<std::int64_t>(value);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  // Truncation toward zero; values beyond the integer range stop at its ends.
  const double value = std::trunc(it->get<double>());
  if (value >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (value <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

std::string PrinterFrom(const Payload& payload) {
  return std::string(TrimSpace(StringMember(payload, "printer")));
}

Print::Print() : Print(&CheckedPrintPdf) {}

Print::Print(PrintStep step, std::shared_ptr<net::http::Client> http)
    : step_(std::move(step)), http_(std::move(http)) {}

Result<Json> Print::Execute(const Context& ctx, const Payload& payload) {
  const Json request = payload.is_object() ? payload : Json::object();
  auto url = request.find("url");
  if (url == request.end()) {
    applog::WriteConsole("Print (no url): " + FormatDebug(request) + "\n");
    return request;
  }
  if (!url->is_string() || url->get_ref<const std::string&>().empty()) {
    applog::WriteConsole("Print (empty url): " + FormatDebug(request) + "\n");
    return request;
  }
  const std::int64_t copies = CopiesFrom(request);
  const std::string printer = PrinterFrom(request);

  auto created = CreateTempPdf();
  if (!created.ok()) return Error::Wrap("create temp file", created.error());
  RemoveOnExit remove(created->Path());
  // Declared after `remove`, so on every way out the file is closed before it is deleted
  // (Windows cannot delete an open file).
  file::File pdf = std::move(*created);
  if (auto downloaded = Download(ctx, *http_, url->get<std::string>(), pdf); !downloaded.ok()) {
    return downloaded.error();
  }
  if (auto printed = step_(ctx, pdf.Path(), printer, copies); !printed.ok()) {
    return printed.error();
  }
  return Json();
}

}  // namespace valdry::actions
