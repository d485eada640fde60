// A scripted stand-in for the HTTP seam in unit tests: answers come from the test, and reach
// the caller the way the real client delivers them (the status to the status check first, a
// declined body never handed over, the body in pieces, a break-off as a kErrBody failure).
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "net/http/client.h"

namespace valdry::net::http::testing {

// One scripted answer.
struct Reply {
  long status = 200;
  std::string body;
  // When set, the body breaks off after `body` with this failure.
  std::optional<std::string> body_failure;
};

// Hands `reply` to a caller of Client::Stream. `body_bytes` counts what was handed over.
inline Result<long> Deliver(const Reply& reply, const BodySink& sink, const StatusCheck& read_body,
                            std::size_t& body_bytes) {
  if (read_body && !read_body(reply.status)) return reply.status;
  constexpr std::size_t kPiece = 64 * 1024;
  for (std::size_t offset = 0; offset < reply.body.size(); offset += kPiece) {
    const std::string_view piece =
        std::string_view(reply.body).substr(offset, std::min(kPiece, reply.body.size() - offset));
    body_bytes += piece.size();
    if (auto taken = sink(piece); !taken.ok()) return taken.error();
  }
  if (reply.body_failure) return Error(*reply.body_failure, std::string(kErrBody));
  return reply.status;
}

// A Client whose answers come from `script`: a Reply, or an error for a transport failure.
// Records every request and the body bytes handed over.
class FakeClient final : public Client {
 public:
  using Script = std::function<Result<Reply>(const Request&)>;

  explicit FakeClient(Script script) : script_(std::move(script)) {}

  std::vector<Request> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::size_t BodyBytes() const {
    std::lock_guard lock(mu_);
    return body_bytes_;
  }

 protected:
  Result<long> send(const Context& ctx, const Request& request, const BodySink& sink,
                    const StatusCheck& read_body) override {
    {
      std::lock_guard lock(mu_);
      requests_.push_back(request);
    }
    if (ctx.Done()) return ctx.Err();
    auto reply = script_(request);
    if (!reply.ok()) return reply.error();
    std::size_t bytes = 0;
    auto status = Deliver(*reply, sink, read_body, bytes);
    std::lock_guard lock(mu_);
    body_bytes_ += bytes;
    return status;
  }

 private:
  Script script_;
  mutable std::mutex mu_;
  std::vector<Request> requests_;
  std::size_t body_bytes_ = 0;
};

}  // namespace valdry::net::http::testing
