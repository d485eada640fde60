// Print: downloads the PDF named by the payload's "url" into a temporary file and prints it
// with "copies" copies on "printer" (the default printer when empty) through the platform's
// print step. A payload without a usable URL is ignored (a console line, success).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "actions/action.h"
#include "net/http/client.h"

namespace valdry::actions {

class Print : public Action {
 public:
  // Prints the PDF at `pdf_path`; returns once the job has been handed over.
  using PrintStep = std::function<Result<void>(const Context& ctx, const std::string& pdf_path,
                                               const std::string& printer, std::int64_t copies)>;

  Print();  // the platform's print step, after CheckIsPdf, and the shared HTTP client
  // Another print step and HTTP client (tests).
  explicit Print(PrintStep step,
                 std::shared_ptr<net::http::Client> http = net::http::SharedClient());

  // Result: null on the print path; the payload itself when the request is ignored.
  Result<Json> Execute(const Context& ctx, const Payload& payload) override;
  std::string Name() const override { return "Print"; }

 private:
  PrintStep step_;
  std::shared_ptr<net::http::Client> http_;
};

// "copies" as an integer: numbers truncated toward zero, any other kind or none gives 1.
std::int64_t CopiesFrom(const Payload& payload);
// "printer" without white space at either end; empty means the default printer.
std::string PrinterFrom(const Payload& payload);

}  // namespace valdry::actions
