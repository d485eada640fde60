#include "shell/single_instance.h"

#include "shell/channel_client.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <unistd.h>

#include <string>

namespace valdry::shell {
namespace {

bool Readable(int fd) {
  pollfd watched{fd, POLLIN, 0};
  return poll(&watched, 1, 2000) == 1 && (watched.revents & POLLIN) != 0;
}

// The holder learns of every later launch through its socket, one accepted launch per
// launch, without blocking when none is waiting; the later launches get no guard.
TEST(SingleInstance, LaterLaunchesAreHandedToTheHolder) {
  const std::string id = "valdry-test-guard-" + std::to_string(::getpid());
  auto held = SingleInstance::Take(id);
  ASSERT_TRUE(held.ok()) << held.error().Text();
  ASSERT_NE(*held, nullptr);
  SingleInstance& guard = **held;
  EXPECT_FALSE(guard.AcceptLaunch());  // none yet: answers at once

  for (int launch = 0; launch < 2; ++launch) {
    auto later = SingleInstance::Take(id);
    ASSERT_TRUE(later.ok()) << later.error().Text();
    EXPECT_EQ(*later, nullptr);
  }
  ASSERT_TRUE(Readable(guard.fd()));
  EXPECT_TRUE(guard.AcceptLaunch());
  EXPECT_TRUE(guard.AcceptLaunch());
  EXPECT_FALSE(guard.AcceptLaunch());
}

// Once the holder is gone the guard is free again.
TEST(SingleInstance, ReleasedWithItsHolder) {
  const std::string id = "valdry-test-guard-released-" + std::to_string(::getpid());
  {
    auto held = SingleInstance::Take(id);
    ASSERT_TRUE(held.ok());
    ASSERT_NE(*held, nullptr);
  }
  auto again = SingleInstance::Take(id);
  ASSERT_TRUE(again.ok());
  EXPECT_NE(*again, nullptr);
}

// The holder answers its own user's requests on the guard's socket; once it is gone, a
// client is told that no copy runs.
TEST(SingleInstance, AnswersItsUsersRequestsWhileHeld) {
  const std::string id = "valdry-test-guard-channel-" + std::to_string(::getpid());
  {
    auto held =
        SingleInstance::Take(id, ExposedService{.get_state =
                                                    [] {
                                                      return OrderedJson{{"status", "connected"}};
                                                    },
                                                .get_logs = [] { return OrderedJson::array(); }});
    ASSERT_TRUE(held.ok());
    ASSERT_NE(*held, nullptr);
    auto connected = channel::ConnectToRunningCopy(id);
    ASSERT_TRUE(connected.ok()) << connected.error().Text();
    channel::Connection& connection = **connected;
    ASSERT_TRUE(
        connection.Write(channel::EncodeRequest({channel::Request::Kind::kCall, "GetState"})).ok());
    std::string answer;
    char buffer[256];
    for (;;) {
      auto got = connection.Read(buffer, sizeof buffer, std::chrono::seconds(10));
      ASSERT_TRUE(got.ok()) << got.error().Text();
      if (*got == 0) break;
      answer.append(buffer, *got);
    }
    EXPECT_EQ(answer, "{\"result\":{\"status\":\"connected\"}}\n");
  }
  auto none = channel::ConnectToRunningCopy(id);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().Is(channel::kErrNotRunning)) << none.error().Text();
}

}  // namespace
}  // namespace valdry::shell
