// The helper process's outcome and the client that reads it. A shell script stands in for the
// helper here (its arguments are the helper's); the program itself as the helper is tested
// black-box, with a real HTTPS server.
#include "net/http/process_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/context.h"
#include "emulation.h"

namespace valdry::net::http {
namespace {

using namespace std::chrono_literals;

TEST(HelperOutcome, CarriesStatusBodyAndErrorKindsThrough) {
  struct Case {
    std::string name;
    Result<Response> outcome;
  };
  const Case cases[] = {
      {"a body with newlines and NUL bytes",
       Response{.status = 200, .body = std::string("{\"v\":1}\n\0\xff\nend", 15)}},
      {"a status without a body", Response{.status = 404, .body = ""}},
      {"a transport error", Error("connect: refused", std::string(kErrTransport))},
      {"a body error, wrapped",
       Error::Wrap("fetch", Error("body larger than 4 bytes", std::string(kErrBody)))},
      {"a plain error on two lines", Error("parse url \"x\":\nbad")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = DecodeOutcome(EncodeOutcome(c.outcome));
    ASSERT_TRUE(decoded.ok()) << decoded.error().Text();
    ASSERT_EQ(decoded->ok(), c.outcome.ok());
    if (c.outcome.ok()) {
      EXPECT_EQ((*decoded)->status, c.outcome->status);
      EXPECT_EQ((*decoded)->body, c.outcome->body);
    } else {
      EXPECT_EQ(decoded->error().Text(), c.outcome.error().Text());
      EXPECT_EQ(decoded->error().Is(kErrBody), c.outcome.error().Is(kErrBody));
      EXPECT_EQ(decoded->error().Is(kErrTransport), c.outcome.error().Is(kErrTransport));
    }
  }
}

TEST(HelperOutcome, OutputThatIsNotAnOutcomeIsATransportError) {
  for (const std::string output :
       {"", "status 200", "status\n", "status abc\n", "status 20\n", "status 1000\n", "error\n",
        "error weird\ntext", "Segmentation fault\n", "time=... level=INFO\n"}) {
    SCOPED_TRACE(output);
    auto decoded = DecodeOutcome(output);
    ASSERT_FALSE(decoded.ok());
    EXPECT_TRUE(decoded.error().Is(kErrTransport));
  }
}

// A client whose helper is the shell script `script` ($1 is "--helper-fetch", $2 the URL,
// $3 the most bytes of body).
std::shared_ptr<Client> ScriptClient(std::string script, std::size_t max_body = 4096) {
  return NewProcessClient({"sh", "-c", std::move(script), "helper"}, max_body);
}

TEST(ProcessClient, HandsTheHelperTheRequestAndReturnsItsAnswer) {
  auto client = ScriptClient("printf 'status 200\\n%s|%s|%s' \"$1\" \"$2\" \"$3\"");
  auto response = client->Fetch(Context(), {.url = "https://updates.test/v.json"}, 100);
  ASSERT_TRUE(response.ok()) << response.error().Text();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "--helper-fetch|https://updates.test/v.json|4096");

  // The caller's own limit still holds.
  auto small = client->Fetch(Context(), {.url = "https://updates.test/v.json"}, 10);
  ASSERT_FALSE(small.ok());
  EXPECT_TRUE(small.error().Is(kErrBody));
}

TEST(ProcessClient, ReportsAnAnswerWithoutItsBodyAndTheHelpersErrors) {
  auto not_found = ScriptClient("printf 'status 404\\n'")
                       ->Fetch(Context(), {.url = "https://updates.test/v.json"}, 100);
  ASSERT_TRUE(not_found.ok()) << not_found.error().Text();
  EXPECT_EQ(not_found->status, 404);
  EXPECT_EQ(not_found->body, "");

  auto refused = ScriptClient("printf 'error transport\\nconnect: Connection refused'")
                     ->Fetch(Context(), {.url = "https://updates.test/v.json"}, 100);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "connect: Connection refused");
  EXPECT_TRUE(refused.error().Is(kErrTransport));

  auto crashed = ScriptClient("echo partial; exit 3")
                     ->Fetch(Context(), {.url = "https://updates.test/v.json"}, 100);
  ASSERT_FALSE(crashed.ok());
  EXPECT_EQ(crashed.error().Text(), "HTTP helper process: exit status 3");
  EXPECT_TRUE(crashed.error().Is(kErrTransport));

  auto missing = NewProcessClient({"/nonexistent/valdry"}, 100)
                     ->Fetch(Context(), {.url = "https://updates.test/v.json"}, 100);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(kErrTransport));
  if (!emulation::UnderQemuUser()) {  // there: "exit status 127" (emulation.h)
    EXPECT_NE(missing.error().Text().find("/nonexistent/valdry"), std::string::npos);
  }
}

TEST(ProcessClient, TheContextsEndStopsTheHelper) {
  auto hanging =
      ScriptClient("exec sleep 600")
          ->Fetch(Context().WithTimeout(50ms), {.url = "https://updates.test/v.json"}, 100);
  ASSERT_FALSE(hanging.ok());
  EXPECT_TRUE(hanging.error().Is(kErrDeadlineExceeded));
}

TEST(ProcessClient, SendsOnlyGetRequestsWithoutABody) {
  bool started = false;
  auto post = ScriptClient("printf 'status 200\\n'")
                  ->Stream(Context(), {.method = "POST", .url = "https://x.test/", .body = "a"},
                           [&](std::string_view) {
                             started = true;
                             return Ok();
                           });
  ASSERT_FALSE(post.ok());
  EXPECT_FALSE(started);
}

}  // namespace
}  // namespace valdry::net::http
