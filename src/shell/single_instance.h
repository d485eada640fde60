// The single-instance guard shared by the Linux shells: an abstract local socket named by the
// instance identifier and the user id. The running copy holds it; a later launch connects to
// it, which the running copy sees as a second launch.
// Threads: Take() on the main thread; the second-launch callback on the guard's own thread.
#pragma once

#include <signal.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/error.h"

namespace valdry::shell {

class SingleInstance {
 public:
  // Takes the guard. When another copy holds it, tells that copy about this launch and
  // returns nullptr: the caller then ends with status 0.
  static Result<std::unique_ptr<SingleInstance>> Take(const std::string& instance_id,
                                                      std::function<void()> on_second_launch);

  SingleInstance(int guard_fd, std::function<void()> on_second_launch);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

 private:
  void listen(const std::function<void()>& on_second_launch);

  int guard_fd_;
  std::thread listener_;
};

// SIGINT and SIGTERM: the signals that quit a shell, which both shells block and read
// through a signalfd.
sigset_t QuitSignals();

// Writes "Received signal: <name>. Quitting..." as one key=value line to standard error, the
// line every shell writes before an interrupt or termination signal ends it.
void WriteSignalLine(int signo);

}  // namespace valdry::shell
