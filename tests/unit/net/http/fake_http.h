// The stand-in for the HTTP seam in every unit test (actions, device link, updater, app):
// answers come from the test, and reach the caller the way the real client delivers them (the
// status to the status check first, a declined body never handed over, the body in pieces, a
// break-off as a kErrBody failure).
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <map>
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

// A Client whose answers come from the test: a script that answers every request, or a table
// of answers by URL (Answer, AnswerWith, Fail), where any other URL gets 404 "not found".
// Records every request and the body bytes handed over. Threads: any.
class FakeClient final : public Client {
 public:
  // Answers a request with a Reply, or with an error for a transport failure.
  using Script = std::function<Result<Reply>(const Request&)>;

  // Every answer from `script`.
  explicit FakeClient(Script script) : script_(std::move(script)) {}
  // Answers from the table; the paths given to Answer, AnswerWith and Fail are relative to
  // `base` (a server's URL, say).
  explicit FakeClient(std::string base = "") : base_(std::move(base)) {}

  // Answers GET base + `path` with `status` and `body`.
  void Answer(const std::string& path, long status, std::string body) {
    AnswerWith(path, Reply{status, std::move(body)});
  }
  // Answers GET base + `path` with `reply`.
  void AnswerWith(const std::string& path, Reply reply) {
    std::lock_guard lock(mu_);
    failures_.erase(base_ + path);
    answers_[base_ + path] = std::move(reply);
  }
  // Fails every request to base + `path` with a transport error (kErrTransport).
  void Fail(const std::string& path, std::string text) {
    std::lock_guard lock(mu_);
    answers_.erase(base_ + path);
    failures_[base_ + path] = std::move(text);
  }

  std::vector<Request> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // The URLs of Requests(), in order.
  std::vector<std::string> Urls() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> urls;
    for (const Request& request : requests_) urls.push_back(request.url);
    return urls;
  }
  // Body bytes handed to the caller so far.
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
    auto reply = script_ ? script_(request) : fromTable(request.url);
    if (!reply.ok()) return reply.error();
    std::size_t bytes = 0;
    auto status = Deliver(*reply, sink, read_body, bytes);
    std::lock_guard lock(mu_);
    body_bytes_ += bytes;
    return status;
  }

 private:
  Result<Reply> fromTable(const std::string& url) const {
    std::lock_guard lock(mu_);
    if (auto f = failures_.find(url); f != failures_.end()) {
      return Error(f->second, std::string(kErrTransport));
    }
    if (auto it = answers_.find(url); it != answers_.end()) return it->second;
    return Reply{404, "not found"};
  }

  const Script script_;
  const std::string base_;
  mutable std::mutex mu_;
  std::map<std::string, Reply> answers_;
  std::map<std::string, std::string> failures_;
  std::vector<Request> requests_;
  std::size_t body_bytes_ = 0;
};

}  // namespace valdry::net::http::testing
