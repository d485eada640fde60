/*
 * Fetches a URL in a child process and carries the answer back over the child's standard output.
 * In the calling process, ProcessClient::send runs the command and DecodeOutcome turns what it
 * printed into a response or an error; in the child, RunHelperFetch fetches with the shared client
 * and prints what EncodeOutcome makes of the result. Both sides must agree on the format: a change
 * to the status and error words, or to the kinds KindWord gives, has to be made in DecodeOutcome
 * too.
 */
#include "net/http/process_client.h"

#include <utility>

#include <fmt/format.h>

#include "common/context.h"
#include "common/process.h"
#include "common/text.h"
#include "net/http/client_internal.h"

namespace valdry::net::http {
namespace {

// Room for the outcome's first line beside the body.
constexpr std::size_t kOutcomeHeadBytes = 64 * 1024;

constexpr std::string_view kStatusWord = "status ";
constexpr std::string_view kErrorWord = "error ";

class ProcessClient final : public Client {
 public:
  ProcessClient(std::vector<std::string> command, std::size_t max_body)
      : command_(std::move(command)), max_body_(max_body) {}

 protected:
  Result<long> send(const Context& ctx, const Request& request, const BodySink& sink,
                    const StatusCheck& read_body) override {
    if (request.method != "GET" || request.body) {
      return Error("a helper process sends GET requests without a body only");
    }
    process::Command command{
        .program = command_.at(0),
        .args = {command_.begin() + 1, command_.end()},
        .capture_output = true,
        .max_output = max_body_ + kOutcomeHeadBytes,
    };
    // The child gets max_body_ as its own limit, while the output cap above is 65,536 bytes
    // larger, so a body of full size still fits beside its "status 200" line.
    command.args.insert(command.args.end(),
                        {std::string(kHelperFetchArg), request.url, std::to_string(max_body_)});
    auto output = process::Run(ctx, command);
    if (!output.ok()) {
      if (ctx.Done()) return ctx.Err();
      return TransportError("HTTP helper process: " + output.error().Text());
    }
    // Two layers of failure: the outer result fails when the output cannot be decoded, the inner
    // one carries the error the child itself reported.
    auto outcome = DecodeOutcome(*output);
    if (!outcome.ok()) return outcome.error();
    if (!outcome->ok()) return outcome->error();
    const Response& response = outcome->value();
    if (read_body && !read_body(response.status)) return response.status;
    if (response.status != 200) {
      return TransportError(fmt::format(
          "a helper process reads only a 200 answer's body, not a {}'s", response.status));
    }
    // The sink gets the whole body in one call, and no call for an empty body.
    if (!response.body.empty()) {
      if (auto taken = sink(response.body); !taken.ok()) return taken.error();
    }
    return response.status;
  }

 private:
  const std::vector<std::string> command_;
  const std::size_t max_body_;
};

std::string_view KindWord(const Error& error) {
  if (error.Is(kErrBody)) return "body";
  if (error.Is(kErrTransport)) return "transport";
  return "other";
}

}  // namespace

std::shared_ptr<Client> NewProcessClient(std::vector<std::string> command, std::size_t max_body) {
  return std::make_shared<ProcessClient>(std::move(command), max_body);
}

std::string EncodeOutcome(const Result<Response>& outcome) {
  if (!outcome.ok()) {
    return fmt::format("{}{}\n{}", kErrorWord, KindWord(outcome.error()), outcome.error().Text());
  }
  return fmt::format("{}{}\n", kStatusWord, outcome->status) + outcome->body;
}

Result<Result<Response>> DecodeOutcome(std::string_view output) {
  const std::size_t end = output.find('\n');
  const std::string_view head = output.substr(0, end);
  // Without a newline `end` is npos, and `end + 1` would wrap to 0 and take the whole output as
  // the rest.
  const std::string_view rest =
      end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
  auto malformed = [&] {
    return TransportError("HTTP helper process: not an outcome: " +
                          Quote(output.substr(0, std::min<std::size_t>(output.size(), 80))));
  };
  if (end == std::string_view::npos) return malformed();
  if (head.starts_with(kStatusWord)) {
    // "status 200\nhello" gives status 200 and body "hello"; "status 99\n" is malformed. Only the
    // first newline separates, so a body may hold more of them.
    const auto status = ParseDecimal(head.substr(kStatusWord.size()));
    if (!status || *status < 100 || *status > 999) return malformed();
    return Result<Response>(
        Response{.status = static_cast<long>(*status), .body = std::string(rest)});
  }
  if (head.starts_with(kErrorWord)) {
    const std::string_view kind = head.substr(kErrorWord.size());
    std::string text(rest);
    if (kind == "transport") return Result<Response>(TransportError(std::move(text)));
    if (kind == "body") return Result<Response>(Error(std::move(text), std::string(kErrBody)));
    if (kind == "other") return Result<Response>(Error(std::move(text)));
  }
  return malformed();
}

int RunHelperFetch(std::span<const std::string_view> args, std::FILE* out) {
  if (args.size() != 2) return 2;
  const auto max_body = ParseDecimal(args[1]);
  if (!max_body) return 2;
  const Request request{.url = std::string(args[0])};
  // A failed fetch is an outcome too: it is written as an error and the exit status is still 0.
  const std::string outcome = EncodeOutcome(SharedClient()->Fetch(Context(), request, *max_body));
  const bool written = std::fwrite(outcome.data(), 1, outcome.size(), out) == outcome.size();
  // The flush brings out write errors that buffering would hide; they end in exit status 1.
  return written && std::fflush(out) == 0 ? 0 : 1;
}

}  // namespace valdry::net::http
