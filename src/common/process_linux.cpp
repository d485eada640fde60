#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <stop_token>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/fd_linux.h"
#include "common/process.h"

extern char** environ;

namespace valdry::process {
namespace {

// Without a process descriptor the wait falls back to looking for the exit this often.
constexpr int kExitPollMs = 50;

std::string ErrnoText(int err) { return std::system_category().message(err); }

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attr() { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// Starts the program with stdin and stderr on the null device and stdout on `stdout_fd`
// (the null device when -1). The child starts with no blocked signals and with the default
// action for the signals a parent commonly ignores or handles.
Result<pid_t> Spawn(const Command& command, int stdout_fd) {
  SpawnSetup setup;
  posix_spawn_file_actions_addopen(setup.actions(), 0, "/dev/null", O_RDONLY, 0);
  if (stdout_fd >= 0) {
    posix_spawn_file_actions_adddup2(setup.actions(), stdout_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(setup.actions(), 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(setup.actions(), 2, "/dev/null", O_WRONLY, 0);
  // Nothing else is passed on: a descriptor opened without close-on-exec (asio's sockets are)
  // would otherwise keep a connection or a listening socket of this process open in the child.
  posix_spawn_file_actions_addclosefrom_np(setup.actions(), STDERR_FILENO + 1);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(setup.attr(), &none);
  posix_spawnattr_setsigdefault(setup.attr(), &defaults);
  posix_spawnattr_setflags(setup.attr(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const std::string& arg : command.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, command.program.c_str(), setup.actions(), setup.attr(),
                              argv.data(), environ);
  if (rc != 0) return Error(fmt::format("start {}: {}", command.program, ErrnoText(rc)));
  return pid;
}

Fd OpenPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  return Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
  (void)pid;
  return Fd();
#endif
}

// Collects what the child writes to its standard output, up to a limit.
struct OutputPipe {
  Fd read_end;
  std::string text;
  std::size_t limit = 0;
  bool overflow = false;

  // Reads what is there now; closes the pipe at its end.
  void Drain() {
    char buf[16384];
    while (read_end.valid()) {
      const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
      if (n > 0) {
        const auto room = limit - std::min(limit, text.size());
        const auto take = std::min(room, static_cast<std::size_t>(n));
        text.append(buf, take);
        overflow = overflow || take < static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      read_end.Close();  // end of output, or an error that ends it
    }
  }
};

Result<void> ExitResult(const Command& command, int status) {
  if (WIFEXITED(status)) {
    const int code = WEXITSTATUS(status);
    if (code == 0) return Ok();
    return Error(fmt::format("exit status {}", code), std::string(kErrExitStatus));
  }
  if (WIFSIGNALED(status)) {
    return Error(fmt::format("terminated by signal {}", WTERMSIG(status)),
                 std::string(kErrExitStatus));
  }
  return Error(fmt::format("wait {}: unexpected status {}", command.program, status));
}

int PollTimeout(const Context& ctx, bool have_pidfd) {
  int timeout = have_pidfd ? -1 : kExitPollMs;
  if (auto deadline = ctx.Deadline()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Context::Clock::now())
            .count() +
        1;
    const int capped = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
    timeout = timeout < 0 ? capped : std::min(timeout, capped);
  }
  return timeout;
}

}  // namespace

Result<std::string> Run(const Context& ctx, const Command& command) {
  if (auto live = ctx.Check(); !live.ok()) return live.error();
  OutputPipe output;
  output.limit = command.max_output;
  Fd write_end;
  if (command.capture_output) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      return Error(fmt::format("start {}: pipe: {}", command.program, ErrnoText(errno)));
    }
    output.read_end = Fd(fds[0]);
    write_end = Fd(fds[1]);
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  }
  auto spawned = Spawn(command, write_end.valid() ? write_end.get() : -1);
  write_end.Close();  // the child holds its own copy; the end of its output is our EOF
  if (!spawned.ok()) return spawned.error();
  const pid_t pid = *spawned;

  Fd pidfd = OpenPidFd(pid);
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  std::stop_callback on_stop(ctx.Token(), [&wake] {
    const std::uint64_t one = 1;
    if (wake.valid()) (void)!::write(wake.get(), &one, sizeof one);
  });

  std::optional<int> status;
  while (!status) {
    if (ctx.Done()) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      return ctx.Err();
    }
    pollfd fds[3];
    nfds_t count = 0;
    if (output.read_end.valid()) fds[count++] = {output.read_end.get(), POLLIN, 0};
    if (pidfd.valid()) fds[count++] = {pidfd.get(), POLLIN, 0};
    if (wake.valid()) fds[count++] = {wake.get(), POLLIN, 0};
    if (::poll(fds, count, PollTimeout(ctx, pidfd.valid())) < 0 && errno != EINTR) {
      return Error(fmt::format("wait {}: {}", command.program, ErrnoText(errno)));
    }
    output.Drain();
    int raw = 0;
    const pid_t reaped = ::waitpid(pid, &raw, WNOHANG);
    if (reaped == pid) status = raw;
    if (reaped < 0 && errno != EINTR) {
      return Error(fmt::format("wait {}: {}", command.program, ErrnoText(errno)));
    }
  }
  // Everything the program wrote before it exited is in the pipe now.
  output.Drain();
  if (auto exited = ExitResult(command, *status); !exited.ok()) return exited.error();
  if (output.overflow) {
    return Error(
        fmt::format("{}: output larger than {} bytes", command.program, command.max_output));
  }
  return std::move(output.text);
}

}  // namespace valdry::process
