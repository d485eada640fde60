#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "shell/single_instance.h"

namespace valdry::shell {
namespace {

Error Errno(std::string_view what) {
  return Error(std::string(what) + ": " + std::strerror(errno));
}

// An abstract socket leaves no file to clean up (the kernel releases it when the process
// ends, however it ends) and is named per user so that users do not block each other.
sockaddr_un GuardAddress(const std::string& instance_id, socklen_t& length) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name = instance_id + "." + std::to_string(getuid());
  const std::size_t size = std::min(name.size(), sizeof(address.sun_path) - 2);
  std::memcpy(address.sun_path + 1, name.data(), size);  // sun_path[0] == 0: abstract
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + size);
  return address;
}

}  // namespace

Result<std::unique_ptr<SingleInstance>> SingleInstance::Take(const std::string& instance_id) {
  socklen_t length = 0;
  const sockaddr_un address = GuardAddress(instance_id, length);
  const int guard = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (guard < 0) return Errno("single-instance guard");
  if (bind(guard, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    const int bind_errno = errno;
    if (bind_errno != EADDRINUSE) {
      close(guard);
      errno = bind_errno;
      return Errno("single-instance guard");
    }
    // Another copy holds the guard: tell it about this launch.
    const int peer = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (peer >= 0) {
      (void)connect(peer, reinterpret_cast<const sockaddr*>(&address), length);
      close(peer);
    }
    close(guard);
    return std::unique_ptr<SingleInstance>();
  }
  if (::listen(guard, 8) != 0) {
    close(guard);
    return Errno("single-instance guard");
  }
  return std::make_unique<SingleInstance>(guard);
}

SingleInstance::SingleInstance(int guard_fd) : guard_fd_(guard_fd) {}

// The program never gets here (it ends with _Exit); a test that creates a shell does.
SingleInstance::~SingleInstance() { close(guard_fd_); }

// Every connection to the guard is a second launch; the connection itself carries nothing.
bool SingleInstance::AcceptLaunch() {
  while (true) {
    const int peer = accept4(guard_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer >= 0) {
      close(peer);
      return true;
    }
    // A launch that gave up before it was accepted leaves nothing to accept: look again.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    return false;
  }
}

}  // namespace valdry::shell
