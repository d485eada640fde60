// A scripted stand-in for the update server: answers by URL, records every request.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/http/fake_http.h"
#include "updater/service.h"

namespace valdry::updater::testing {

inline constexpr char kBaseUrl[] = "https://updates.test/desktop/valdry/";

class FakeHttp final : public net::http::Client {
 public:
  // Answers GET `url` (relative to kBaseUrl) with `status` and `body`.
  void Answer(const std::string& path, long status, std::string body) {
    AnswerWith(path, net::http::testing::Reply{status, std::move(body)});
  }
  // Answers GET `url` (relative to kBaseUrl) with `reply`.
  void AnswerWith(const std::string& path, net::http::testing::Reply reply) {
    std::lock_guard lock(mu_);
    failures_.erase(kBaseUrl + path);
    answers_[kBaseUrl + path] = std::move(reply);
  }
  // Fails every request to `path` with a transport error.
  void Fail(const std::string& path, std::string text) {
    std::lock_guard lock(mu_);
    answers_.erase(kBaseUrl + path);
    failures_[kBaseUrl + path] = std::move(text);
  }
  std::vector<std::string> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Body bytes handed to the service so far.
  std::size_t BodyBytes() const {
    std::lock_guard lock(mu_);
    return body_bytes_;
  }

 protected:
  Result<long> send(const Context& ctx, const net::http::Request& request,
                    const net::http::BodySink& sink,
                    const net::http::StatusCheck& read_body) override {
    net::http::testing::Reply reply{404, "not found"};
    {
      std::lock_guard lock(mu_);
      requests_.push_back(request.url);
      if (ctx.Done()) return ctx.Err();
      if (auto f = failures_.find(request.url); f != failures_.end()) {
        return Error(f->second, std::string(net::http::kErrTransport));
      }
      if (auto it = answers_.find(request.url); it != answers_.end()) reply = it->second;
    }
    std::size_t bytes = 0;
    auto status = net::http::testing::Deliver(reply, sink, read_body, bytes);
    std::lock_guard lock(mu_);
    body_bytes_ += bytes;
    return status;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, net::http::testing::Reply> answers_;
  std::map<std::string, std::string> failures_;
  std::vector<std::string> requests_;
  std::size_t body_bytes_ = 0;
};

}  // namespace valdry::updater::testing
