// A scripted stand-in for the update server: answers by URL, records every request.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "updater/service.h"

namespace valdry::updater::testing {

inline constexpr char kBaseUrl[] = "https://updates.test/desktop/valdry/";

class FakeHttp final : public HttpClient {
 public:
  // Answers GET `url` (relative to kBaseUrl) with `status` and `body`.
  void Answer(const std::string& path, long status, std::string body) {
    std::lock_guard lock(mu_);
    answers_[kBaseUrl + path] = http::Response{status, std::move(body)};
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

  Result<http::Response> Fetch(const Context& ctx, const http::Request& request,
                               std::size_t max_body) override {
    std::lock_guard lock(mu_);
    requests_.push_back(request.url);
    if (ctx.Done()) return ctx.Err();
    if (auto f = failures_.find(request.url); f != failures_.end()) {
      return Error(f->second, std::string(http::kErrTransport));
    }
    auto it = answers_.find(request.url);
    if (it == answers_.end()) return http::Response{404, "not found"};
    if (it->second.body.size() > max_body) {
      return Error("response body larger than " + std::to_string(max_body) + " bytes",
                   std::string(http::kErrTransport));
    }
    return it->second;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, http::Response> answers_;
  std::map<std::string, std::string> failures_;
  std::vector<std::string> requests_;
};

}  // namespace valdry::updater::testing
