#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "applog/log.h"
#include "applog/text_writer.h"
#include "shell/headless/headless.h"

namespace valdry::shell::headless {
namespace {

Error Errno(std::string_view what) {
  return Error(std::string(what) + ": " + std::strerror(errno));
}

sigset_t QuitSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

const char* SignalName(int signo) { return signo == SIGINT ? "interrupt" : "terminated"; }

// The guard: an abstract local socket (no file to clean up; the kernel releases it when the
// process ends, however it ends), named per user so that users do not block each other.
sockaddr_un GuardAddress(const std::string& instance_id, socklen_t& length) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name = instance_id + "." + std::to_string(getuid());
  const std::size_t size = std::min(name.size(), sizeof(address.sun_path) - 2);
  std::memcpy(address.sun_path + 1, name.data(), size);  // sun_path[0] == 0: abstract
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + size);
  return address;
}

class HeadlessApp : public Application {
 public:
  HeadlessApp(int guard_fd, int quit_fd, std::function<void()> on_second_instance)
      : guard_fd_(guard_fd), quit_fd_(quit_fd) {
    listener_ = std::thread([this, on = std::move(on_second_instance)] { Listen(on); });
  }

  // The program never gets here (it ends with _Exit); a test that creates a shell does.
  ~HeadlessApp() override {
    shutdown(guard_fd_, SHUT_RDWR);  // wakes the listener's accept, which then fails
    listener_.join();
    close(guard_fd_);
    close(quit_fd_);
  }

  Result<void> Run() override {
    sigset_t signals = QuitSignals();
    const int signal_fd = signalfd(-1, &signals, SFD_CLOEXEC);
    if (signal_fd < 0) return Errno("signalfd");
    pollfd fds[2] = {{signal_fd, POLLIN, 0}, {quit_fd_, POLLIN, 0}};
    while (true) {
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        Error err = Errno("poll");
        close(signal_fd);
        return err;
      }
      if (fds[0].revents & POLLIN) {
        signalfd_siginfo info{};
        if (read(signal_fd, &info, sizeof info) == sizeof info) {
          WriteSignalLine(static_cast<int>(info.ssi_signo));
          break;
        }
      }
      if (fds[1].revents & POLLIN) break;
    }
    close(signal_fd);
    return Ok();
  }

  void Quit() override {
    const std::uint64_t one = 1;
    (void)!write(quit_fd_, &one, sizeof one);
  }

  void Emit(std::string_view /*event*/, const OrderedJson& /*payload*/) override {}

 private:
  static void WriteSignalLine(int signo) {
    applog::TextWriter stderr_writer(stderr, applog::Level::kInfo);
    (void)stderr_writer.Handle(
        applog::Record{std::chrono::system_clock::now(),
                       applog::Level::kInfo,
                       std::string("Received signal: ") + SignalName(signo) + ". Quitting...",
                       {}});
  }

  // Every connection to the guard is a second launch.
  void Listen(const std::function<void()>& on_second_instance) {
    while (true) {
      const int peer = accept4(guard_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      close(peer);
      if (on_second_instance) on_second_instance();
    }
  }

  int guard_fd_;
  int quit_fd_;
  std::thread listener_;
};

}  // namespace

void PrepareSignals() {
  sigset_t signals = QuitSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

Result<std::unique_ptr<Application>> New(const AppOptions& options) {
  socklen_t length = 0;
  const sockaddr_un address = GuardAddress(options.instance_id, length);
  const int guard = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (guard < 0) return Errno("single-instance guard");
  if (bind(guard, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    const int bind_errno = errno;
    if (bind_errno != EADDRINUSE) {
      close(guard);
      errno = bind_errno;
      return Errno("single-instance guard");
    }
    // Another copy holds the guard: tell it about this launch and end.
    const int peer = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (peer >= 0) {
      (void)connect(peer, reinterpret_cast<const sockaddr*>(&address), length);
      close(peer);
    }
    close(guard);
    return std::unique_ptr<Application>();
  }
  if (listen(guard, 8) != 0) {
    close(guard);
    return Errno("single-instance guard");
  }
  const int quit_fd = eventfd(0, EFD_CLOEXEC);
  if (quit_fd < 0) {
    close(guard);
    return Errno("eventfd");
  }
  return std::unique_ptr<Application>(
      std::make_unique<HeadlessApp>(guard, quit_fd, options.on_second_instance));
}

}  // namespace valdry::shell::headless
