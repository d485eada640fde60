#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "applog/log.h"
#include "shell/channel_client.h"
#include "shell/single_instance.h"

namespace valdry::shell {
namespace {

// How long a later launch waits for the running copy to take note of it.
constexpr std::chrono::milliseconds kLaunchWait{2000};
// At most this much unread input is drained before a connection is closed.
constexpr std::size_t kDrainLimit = 256 * 1024;
// The kernel's buffer for what the running copy writes to one connection.
constexpr int kSendBuffer = 32 * 1024;

Error Errno(std::string_view what, std::string kind = {}) {
  return Error(std::string(what) + ": " + std::strerror(errno), std::move(kind));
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

// One connected stream socket of the channel, either end. Blocking; waits go through poll.
class SocketConnection : public channel::Connection {
 public:
  explicit SocketConnection(int fd) : fd_(fd) {}
  // What the peer sent beyond what was read (the rest of a request too long to read) is
  // drained first, up to a bound: closed with unread bytes, the socket would be reset, and the
  // peer could lose the answer written just before.
  ~SocketConnection() override {
    shutdown(fd_, SHUT_WR);
    char sink[4096];
    for (std::size_t drained = 0; drained < kDrainLimit;) {
      pollfd watched{fd_, POLLIN, 0};
      if (poll(&watched, 1, 0) != 1) break;
      const ssize_t got = recv(fd_, sink, sizeof sink, MSG_DONTWAIT);
      if (got <= 0) break;
      drained += static_cast<std::size_t>(got);
    }
    close(fd_);
  }

  Result<std::size_t> Read(char* into, std::size_t size, std::chrono::milliseconds wait) override {
    pollfd watched{fd_, POLLIN, 0};
    for (;;) {
      const int ready = poll(&watched, 1, static_cast<int>(wait.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return Errno("poll");
      if (ready == 0) return Error("timed out");
      break;
    }
    for (;;) {
      const ssize_t got = recv(fd_, into, size, 0);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno == EINTR) continue;
      return Errno("read");
    }
  }

  Result<void> Write(std::string_view bytes) override {
    while (!bytes.empty()) {
      const ssize_t sent = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent < 0) {
        if (errno == EINTR) continue;
        return Errno("write");
      }
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return Ok();
  }

  bool PeerGone() override {
    pollfd watched{fd_, POLLRDHUP, 0};
    return poll(&watched, 1, 0) == 1 && (watched.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

  void Abort() override { shutdown(fd_, SHUT_RDWR); }

 private:
  int fd_;
};

// Tells the running copy about this launch and waits, briefly, until it has taken note. A
// copy too old to answer takes the connection itself as the launch.
void HandOverLaunch(const sockaddr_un& address, socklen_t length) {
  const int peer = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (peer < 0) return;
  SocketConnection connection(peer);
  if (connect(peer, reinterpret_cast<const sockaddr*>(&address), length) != 0) return;
  if (!connection.Write(channel::EncodeRequest({channel::Request::Kind::kLaunch, ""})).ok()) {
    return;
  }
  char answer[256];
  (void)connection.Read(answer, sizeof answer, kLaunchWait);
}

}  // namespace

Result<std::unique_ptr<SingleInstance>> SingleInstance::Take(const std::string& instance_id,
                                                             ExposedService service) {
  socklen_t length = 0;
  const sockaddr_un address = GuardAddress(instance_id, length);
  const int guard = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (guard < 0) return Errno("single-instance guard");
  if (bind(guard, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    const int bind_errno = errno;
    close(guard);
    if (bind_errno != EADDRINUSE) {
      errno = bind_errno;
      return Errno("single-instance guard");
    }
    HandOverLaunch(address, length);  // another copy holds the guard
    return std::unique_ptr<SingleInstance>();
  }
  if (::listen(guard, 16) != 0) {
    close(guard);
    return Errno("single-instance guard");
  }
  return std::make_unique<SingleInstance>(guard, std::move(service));
}

SingleInstance::SingleInstance(int guard_fd, ExposedService service)
    : guard_fd_(guard_fd), launch_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE)) {
  server_ = std::make_unique<channel::Server>(std::move(service), [this] {
    const std::uint64_t one = 1;
    (void)!write(launch_fd_, &one, sizeof one);
  });
  accept_thread_ = std::thread([this] { acceptLoop(); });
}

// The program never gets here (it ends with _Exit); a test that creates a shell does.
SingleInstance::~SingleInstance() {
  shutdown(guard_fd_, SHUT_RDWR);  // ends the accept thread's wait
  accept_thread_.join();
  server_.reset();
  close(guard_fd_);
  close(launch_fd_);
}

bool SingleInstance::AcceptLaunch() {
  std::uint64_t count = 0;
  return read(launch_fd_, &count, sizeof count) == sizeof count;
}

void SingleInstance::acceptLoop() {
  const uid_t own = getuid();
  for (;;) {
    const int peer = accept4(guard_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) {
      // A launch that gave up before it was accepted leaves nothing to accept: look again.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        poll(nullptr, 0, 100);  // out of descriptors for now: wait for connections to end
        continue;
      }
      return;  // the guard was shut down
    }
    ucred peer_credentials{};
    socklen_t size = sizeof peer_credentials;
    if (getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &peer_credentials, &size) != 0 ||
        peer_credentials.uid != own) {
      SocketConnection refused(peer);
      (void)refused.Write(channel::ErrorLine("refused: this agent answers only its own user"));
      applog::Warn("local request refused",
                   {{"reason", "another user"},
                    {"uid", static_cast<std::int64_t>(peer_credentials.uid)},
                    {"pid", static_cast<std::int64_t>(peer_credentials.pid)}});
      continue;
    }
    // A small send buffer: what a follower has not read yet waits in its bounded queue,
    // where it is counted when dropped, rather than in the kernel.
    const int send_buffer = kSendBuffer;
    (void)setsockopt(peer, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    server_->Serve(std::make_unique<SocketConnection>(peer));
  }
}

namespace channel {

Result<std::unique_ptr<Connection>> ConnectToRunningCopy(const std::string& instance_id) {
  socklen_t length = 0;
  const sockaddr_un address = GuardAddress(instance_id, length);
  const int peer = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (peer < 0) return Errno("socket");
  auto connection = std::make_unique<SocketConnection>(peer);
  if (connect(peer, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    if (errno == ECONNREFUSED || errno == ENOENT) return Errno("connect", kErrNotRunning);
    return Errno("connect");
  }
  return std::unique_ptr<Connection>(std::move(connection));
}

}  // namespace channel
}  // namespace valdry::shell
