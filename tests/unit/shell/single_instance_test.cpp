#include "shell/single_instance.h"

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

}  // namespace
}  // namespace valdry::shell
