/*
 * Starts Qt's platform in a forked child, so that an abort there ends only the child. The parent
 * collects the child's stderr through a pipe until end of file, then reaps it; only a normal exit
 * with status 0 counts as success.
 */
#include "shell/qt/display_probe.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QGuiApplication>
#include <cerrno>
#include <cstring>
#include <string>

namespace valdry::shell::qt {

Result<void> Probe() {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return Error(std::string("pipe: ") + std::strerror(errno));
  const pid_t child = fork();
  if (child < 0) {
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    return Error(std::string("fork: ") + std::strerror(errno));
  }
  if (child == 0) {
    // The child only starts the platform; its complaints go to the pipe, not the console.
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    dup2(pipe_fds[1], STDERR_FILENO);
    static int argc = 1;
    static char program_name[] = "valdry";
    static char* argv[] = {program_name, nullptr};
    QGuiApplication probe(argc, argv);
    // Skips the exit handlers and static destructors copied from the parent.
    _exit(0);
  }
  // While the parent held this end open, read() would never report end of file.
  close(pipe_fds[1]);
  std::string complaint;
  char chunk[512];
  ssize_t got = 0;
  while ((got = read(pipe_fds[0], chunk, sizeof chunk)) > 0 || (got < 0 && errno == EINTR)) {
    // Past 4096 bytes the text is dropped but the pipe still drained, so the child cannot block on
    // a full pipe.
    if (got > 0 && complaint.size() < 4096) complaint.append(chunk, static_cast<std::size_t>(got));
  }
  close(pipe_fds[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Ok();
  const std::string first_line = complaint.substr(0, complaint.find('\n'));
  return Error("desktop platform did not start" +
               (first_line.empty() ? std::string() : ": " + first_line));
}

}  // namespace valdry::shell::qt
