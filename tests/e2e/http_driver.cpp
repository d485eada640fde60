// Drives the shared HTTP client from the black-box tests:
//   http_driver [options] METHOD URL
// Options: --body-file F (POST body), --out F (stream the body into F instead of collecting
// it), --max-body N, --connect-ms N / --stall-s N (transfer limits), --cancel-after-ms N,
// --deadline-ms N. Prints "status <code> <bytes>" and then the collected body on success (only
// a 200 answer's body is collected), "error <text>" on failure (exit status 1).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>

#include "common/context.h"
#include "net/http/client.h"

namespace {

using namespace valdry;

int Fail(const Error& error) {
  std::cout << "error " << error.Text() << std::endl;
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  net::http::Request request;
  std::string out_path;
  std::size_t max_body = 64 << 20;
  long cancel_after_ms = -1;
  long deadline_ms = -1;
  net::http::TransferLimits limits;
  int i = 1;
  for (; i + 1 < argc && std::string(argv[i]).rfind("--", 0) == 0; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--body-file") {
      std::ifstream in(value, std::ios::binary);
      request.body = std::string(std::istreambuf_iterator<char>(in), {});
    } else if (flag == "--out") {
      out_path = value;
    } else if (flag == "--max-body") {
      max_body = std::stoull(value);
    } else if (flag == "--connect-ms") {
      limits.connect = std::chrono::milliseconds(std::stol(value));
    } else if (flag == "--stall-s") {
      limits.stall = std::chrono::seconds(std::stol(value));
    } else if (flag == "--cancel-after-ms") {
      cancel_after_ms = std::stol(value);
    } else if (flag == "--deadline-ms") {
      deadline_ms = std::stol(value);
    } else {
      std::cerr << "unknown option " << flag << "\n";
      return 2;
    }
  }
  if (argc - i != 2) {
    std::cerr << "usage: http_driver [options] METHOD URL\n";
    return 2;
  }
  request.method = argv[i];
  request.url = argv[i + 1];
  net::http::SetTransferLimitsForTesting(limits);

  std::stop_source stop;
  Context ctx(stop.get_token());
  if (deadline_ms >= 0) ctx = ctx.WithTimeout(std::chrono::milliseconds(deadline_ms));
  std::jthread canceller;
  if (cancel_after_ms >= 0) {
    canceller = std::jthread([&stop, cancel_after_ms](std::stop_token own) {
      Context(own).Sleep(std::chrono::milliseconds(cancel_after_ms)).ok();
      stop.request_stop();
    });
  }

  if (!out_path.empty()) {
    std::ofstream out(out_path, std::ios::binary);
    std::size_t bytes = 0;
    auto status = net::http::SharedClient()->Stream(
        ctx, request, [&](std::string_view chunk) -> Result<void> {
          out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
          bytes += chunk.size();
          if (!out) return Error("write out file");
          return Ok();
        });
    if (!status.ok()) return Fail(status.error());
    std::cout << "status " << *status << " " << bytes << std::endl;
    return 0;
  }
  auto response = net::http::SharedClient()->Fetch(ctx, request, max_body);
  if (!response.ok()) return Fail(response.error());
  std::cout << "status " << response->status << " " << response->body.size() << "\n"
            << response->body << std::flush;
  return 0;
}
