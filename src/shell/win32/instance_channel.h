// The Windows end of the local request channel (shell/channel_server.h): a named pipe named by
// the instance identifier and the user's SID, which the running copy serves on a thread of its
// own. Its security descriptor admits the user alone (a protected DACL with one entry: the
// user's SID), and remote clients are refused (PIPE_REJECT_REMOTE_CLIENTS); the first instance
// is created with FILE_FLAG_FIRST_PIPE_INSTANCE, so that a pipe of that name made earlier by
// anybody else is not served under our name. Windows builds only.
// Threads: Start() on the main thread; the listener's accept thread and the channel's threads
// inside; ConnectToRunningCopy (channel_client.h) and RunningCopyProcess from any.
#pragma once

#include <windows.h>

#include <memory>
#include <string>
#include <thread>

#include "common/error.h"
#include "shell/channel_server.h"
#include "shell/shell.h"

namespace valdry::shell::win32 {

class PipeListener {
 public:
  // Creates the pipe's first instance and starts serving it; `on_launch` runs for a later
  // launch that asks over the pipe.
  static Result<std::unique_ptr<PipeListener>> Start(const std::string& instance_id,
                                                     ExposedService service,
                                                     std::function<void()> on_launch);
  ~PipeListener();
  PipeListener(const PipeListener&) = delete;
  PipeListener& operator=(const PipeListener&) = delete;

  channel::Server& Channel() { return *server_; }

 private:
  PipeListener(std::wstring name, HANDLE first_instance, ExposedService service,
               std::function<void()> on_launch);
  void acceptLoop(HANDLE instance);

  const std::wstring name_;
  HANDLE stop_;
  std::unique_ptr<channel::Server> server_;
  std::thread accept_thread_;
};

// The process id of the running copy that serves the pipe, or an error (none runs, or it
// serves no pipe).
Result<DWORD> RunningCopyProcess(const std::string& instance_id);

}  // namespace valdry::shell::win32
