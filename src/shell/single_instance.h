// The single-instance guard shared by the Linux shells: an abstract local socket named by the
// instance identifier and the user id. The running copy holds it, listening; a later launch
// connects to it, which the running copy sees as a second launch. The guard has no thread of
// its own: the shell watches fd() in its own event loop and calls AcceptLaunch() when it is
// readable.
// Threads: Take() on the main thread; fd() and AcceptLaunch() on the thread that runs the
// shell's loop.
#pragma once

#include <memory>
#include <string>

#include "common/error.h"

namespace valdry::shell {

class SingleInstance {
 public:
  // Takes the guard. When another copy holds it, tells that copy about this launch and
  // returns nullptr: the caller then ends with status 0.
  static Result<std::unique_ptr<SingleInstance>> Take(const std::string& instance_id);

  explicit SingleInstance(int guard_fd);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // The listening socket (non-blocking): readable when a later launch is waiting.
  int fd() const { return guard_fd_; }

  // Accepts one waiting launch without blocking; false when none is waiting.
  bool AcceptLaunch();

 private:
  int guard_fd_;
};

}  // namespace valdry::shell
