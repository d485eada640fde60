// The single-instance guard shared by the Linux shells, which is also the running copy's end
// of the local request channel (channel_server.h): an abstract local socket named by the
// instance identifier and the user id. The running copy holds it, listening, and answers
// every connection of its own user on the channel; a later plain launch connects and says
// so, which the running copy sees as a second launch. The guard's accept thread is its own;
// launches reach the shell through fd(), which its event loop watches, calling AcceptLaunch()
// when it is readable.
//
// Only the same user may ask: an abstract socket has no file and so no file permissions, and
// whoever knows its name may connect, so the accept thread asks the kernel for the peer's
// user id (SO_PEERCRED) and refuses any other user, root included. (A socket file under
// $XDG_RUNTIME_DIR would rest on that folder's mode instead, but leaves a file behind a crash
// and is missing where no login session made the folder, as for cron or su; the kernel's word
// on the peer needs neither.)
//
// Threads: Take() on the main thread; fd() and AcceptLaunch() on the thread that runs the
// shell's loop; Channel() from any; the accept thread and the channel's own threads inside.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "common/error.h"
#include "shell/channel_server.h"
#include "shell/shell.h"

namespace valdry::shell {

class SingleInstance {
 public:
  // Takes the guard and starts answering the channel with `service`. When another copy holds
  // the guard, tells that copy about this launch and returns nullptr: the caller then ends
  // with status 0.
  static Result<std::unique_ptr<SingleInstance>> Take(const std::string& instance_id,
                                                      ExposedService service = {});

  SingleInstance(int guard_fd, ExposedService service);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Readable (non-blocking) while a later launch waits to be accepted.
  int fd() const { return launch_fd_; }

  // Accepts one waiting launch without blocking; false when none is waiting.
  bool AcceptLaunch();

  // The channel: the shell publishes its events there and sets the logs window's opener.
  channel::Server& Channel() { return *server_; }

 private:
  void acceptLoop();

  int guard_fd_;
  int launch_fd_;
  std::unique_ptr<channel::Server> server_;
  std::thread accept_thread_;
};

}  // namespace valdry::shell
