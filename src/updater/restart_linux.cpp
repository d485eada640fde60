// SpawnReplacement and WaitForPredecessor on Linux: posix_spawn, and a pidfd (or, on kernels
// without one, polling) to see the predecessor end.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "common/text.h"
#include "updater/executable.h"
#include "updater/replace.h"
#include "updater/restart.h"

extern char** environ;

namespace valdry::updater {
namespace {

// This process's arguments, program name first, as the kernel recorded them.
Result<std::vector<std::string>> CommandLine() {
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  if (!file) return Error("read /proc/self/cmdline: cannot open");
  const std::string raw{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  std::vector<std::string> arguments;
  for (std::size_t start = 0; start < raw.size();) {
    const std::size_t end = raw.find('\0', start);
    const std::size_t stop = end == std::string::npos ? raw.size() : end;
    arguments.emplace_back(raw, start, stop - start);
    start = stop + 1;
  }
  return arguments;
}

std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// A fresh program's signal state: nothing blocked (the shell may block signals in its threads)
// and the usual signals at their default action.
void ResetSignals(posix_spawnattr_t& attr) {
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

Result<void> Spawn(const std::filesystem::path& path, std::vector<std::string> arguments,
                   std::vector<std::string> environment) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Only standard output and error are passed on; a descriptor opened without close-on-exec
  // (a lock, a socket) must not outlive this process in its replacement.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  ResetSignals(attr);

  auto argv = Pointers(arguments);
  auto envp = Pointers(environment);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Error("fork/exec " + PathText(path) + ": " + std::strerror(rc));
  return Ok();
}

bool IsZombie(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto paren = line.rfind(')');  // the name in parentheses may hold blanks
  return paren != std::string::npos && paren + 2 < line.size() &&
         (line[paren + 2] == 'Z' || line[paren + 2] == 'X');
}

// A process that has exited but is not yet reaped by its parent counts as ended: it holds no
// lock, socket or file any more.
bool Running(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  return !IsZombie(pid);
}

}  // namespace

Result<void> SpawnReplacement() {
  auto path = ExecutablePath();
  if (!path) return Error::Wrap("locate executable", path.error());
  auto arguments = CommandLine();
  if (!arguments) return arguments.error();
  std::vector<std::string> argv{path->string()};
  if (!arguments->empty()) argv.insert(argv.end(), arguments->begin() + 1, arguments->end());

  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  std::filesystem::path program = *path;
#ifdef VALDRY_TEST_HOOKS
  // A program of another architecture, run here through an emulator that the kernel does not
  // know of, is started again through that emulator.
  if (const char* launcher = std::getenv("VALDRY_TEST_PROGRAM_LAUNCHER")) {
    program = launcher;
    argv.insert(argv.begin(), launcher);
  }
#endif
  return Spawn(program, std::move(argv), ReplacementEnvironment(environment, ::getpid()));
}

Result<void> WaitForPredecessor(const Context& ctx, Context::Clock::duration limit) {
  const std::string name(kReplacesPidVariable);
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return Ok();
  const auto parsed = ParsePid(value);
  ::unsetenv(name.c_str());
  if (!parsed || *parsed == ::getpid()) return Ok();
  const auto pid = static_cast<pid_t>(*parsed);

  const auto deadline = Context::Clock::now() + limit;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0 && errno == ESRCH) return Ok();
  Result<void> result =
      Error("process " + std::to_string(pid) + " still running after " + FormatDuration(limit));
  while (Context::Clock::now() < deadline) {
    if (auto alive = ctx.Check(); !alive) {
      result = alive.error();
      break;
    }
    if (pidfd >= 0) {
      // The descriptor becomes readable when the process exits.
      pollfd ready{pidfd, POLLIN, 0};
      if (::poll(&ready, 1, 100) > 0) {
        result = Ok();
        break;
      }
    } else if (!Running(pid)) {
      result = Ok();
      break;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  return result;
}

}  // namespace valdry::updater
