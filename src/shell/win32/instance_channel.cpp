/*
 * Serves the local request channel over a named pipe and opens connections to it from other
 * processes. Both ends build the pipe's name from the instance identifier and the user's SID, so
 * they meet only when both agree. The accept thread waits for a client on one pipe instance, hands
 * the connected handle to the channel server as a PipeConnection, then creates the next instance.
 * PipeConnection turns overlapped transfers into blocking calls that another thread can end with
 * Abort.
 */
#include "shell/win32/instance_channel.h"

#include <sddl.h>

#include <utility>
#include <vector>

#include "common/win_text_windows.h"
#include "shell/channel_client.h"

namespace valdry::shell::win32 {
namespace {

// Sizes as the serving end sees them: out is towards the client, in is from it.
constexpr DWORD kOutBuffer = 64 * 1024;
constexpr DWORD kInBuffer = 4 * 1024;
// How long a terminal command waits for a free instance of a busy pipe.
constexpr DWORD kBusyWait = 2000;

// `kind` lets a caller tell errors apart without reading the text, as Read does with "end".
Error WindowsError(std::string_view what, DWORD code, std::string kind = {}) {
  return Error(std::string(what) + ": " + win::ErrorText(code) + " (Windows error " +
                   std::to_string(code) + ")",
               std::move(kind));
}

// The user's SID in its text form (S-1-5-21-...).
Result<std::wstring> UserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return WindowsError("open the process token", GetLastError());
  }
  // Called without a buffer, this fails but sets `size` to the bytes needed, which the second call
  // then fills.
  DWORD size = 0;
  (void)GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (size == 0 || !GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
    // Read before CloseHandle, which may change the last error.
    const DWORD code = GetLastError();
    CloseHandle(token);
    return WindowsError("read the token's user", code);
  }
  CloseHandle(token);
  LPWSTR text = nullptr;
  // User.Sid points into `buffer`, not into the token: the token may already be closed, but the
  // buffer must outlive this call.
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
    return WindowsError("the user's SID", GetLastError());
  }
  std::wstring sid(text);
  LocalFree(text);
  return sid;
}

// Named per user, as users do not share the pipe namespace's protection by session.
Result<std::wstring> PipeName(const std::string& instance_id) {
  auto sid = UserSid();
  if (!sid.ok()) return sid.error();
  // The identifier "app" gives \\.\pipe\app.S-1-5-21-... for a user with such a SID.
  return L"\\\\.\\pipe\\" + win::Widen(instance_id) + L"." + *sid;
}

// One overlapped pipe handle of the channel, either end.
class PipeConnection : public channel::Connection {
 public:
  // Takes ownership of `pipe`. Both events are manual-reset; abort_ is never reset, so once Abort
  // is called each later transfer fails too. Read and Write share done_, so only one transfer may
  // run at a time on a connection.
  explicit PipeConnection(HANDLE pipe)
      : pipe_(pipe),
        done_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        abort_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  // Closing the handle, not DisconnectNamedPipe: the peer still reads what was written.
  ~PipeConnection() override {
    CloseHandle(pipe_);
    CloseHandle(done_);
    CloseHandle(abort_);
  }

  Result<std::size_t> Read(char* into, std::size_t size, std::chrono::milliseconds wait) override {
    DWORD got = 0;
    auto finished = transfer(
        [&](OVERLAPPED* overlapped) {
          return ReadFile(pipe_, into, static_cast<DWORD>(size), nullptr, overlapped);
        },
        static_cast<DWORD>(wait.count()), got);
    if (!finished.ok()) {
      // The peer's closing is an ordinary end, reported as 0 bytes; a timeout or an abort stays an
      // error.
      if (finished.error().Is("end")) return std::size_t{0};
      return finished.error();
    }
    return static_cast<std::size_t>(got);
  }

  Result<void> Write(std::string_view bytes) override {
    while (!bytes.empty()) {
      DWORD put = 0;
      auto finished = transfer(
          [&](OVERLAPPED* overlapped) {
            return WriteFile(pipe_, bytes.data(), static_cast<DWORD>(bytes.size()), nullptr,
                             overlapped);
          },
          INFINITE, put);
      if (!finished.ok()) return finished.error();
      // A transfer may take only part of the bytes; the loop sends the rest. With no time limit, a
      // peer that stops reading holds the call until Abort or until the pipe breaks.
      bytes.remove_prefix(put);
    }
    return Ok();
  }

  bool PeerGone() override {
    DWORD available = 0;
    // Peeking takes no bytes out of the pipe, so a later Read still gets them.
    return !PeekNamedPipe(pipe_, nullptr, 0, nullptr, &available, nullptr);
  }

  void Abort() override { SetEvent(abort_); }

 private:
  // Starts one overlapped transfer and waits for it, for Abort or for `wait` milliseconds.
  template <typename Start>
  Result<void> transfer(Start start, DWORD wait, DWORD& count) {
    // Checked before starting, as a transfer that completes at once would never look at abort_.
    if (WaitForSingleObject(abort_, 0) == WAIT_OBJECT_0) return Error("aborted");
    OVERLAPPED overlapped{};
    overlapped.hEvent = done_;
    ResetEvent(done_);
    if (!start(&overlapped)) {
      const DWORD code = GetLastError();
      if (code == ERROR_BROKEN_PIPE || code == ERROR_PIPE_NOT_CONNECTED) {
        return Error("end of stream", "end");
      }
      if (code != ERROR_IO_PENDING) return WindowsError("pipe", code);
      // done_ comes first because the lowest signalled index is returned: a transfer that finished
      // as Abort came still counts as done.
      const HANDLE handles[] = {done_, abort_};
      const DWORD woken = WaitForMultipleObjects(2, handles, FALSE, wait);
      if (woken != WAIT_OBJECT_0) {
        // The system may still write to `overlapped` and the caller's buffer, and `overlapped`
        // lives on this stack frame. So the cancelled transfer is waited for (TRUE) before
        // returning.
        CancelIoEx(pipe_, &overlapped);
        (void)GetOverlappedResult(pipe_, &overlapped, &count, TRUE);
        return Error(woken == WAIT_TIMEOUT ? "timed out" : "aborted");
      }
    }
    // Reached whether the transfer completed at once or after the wait; the byte count comes from
    // here in both cases.
    if (!GetOverlappedResult(pipe_, &overlapped, &count, FALSE)) {
      const DWORD code = GetLastError();
      if (code == ERROR_BROKEN_PIPE || code == ERROR_PIPE_NOT_CONNECTED) {
        return Error("end of stream", "end");
      }
      return WindowsError("pipe", code);
    }
    return Ok();
  }

  HANDLE pipe_;
  HANDLE done_;
  HANDLE abort_;
};

// One instance of the pipe, admitting the user alone.
HANDLE NewInstance(const std::wstring& name, bool first) {
  // Built once, as the process's user stays the same. If the SID cannot be read, the DACL has no
  // entries and so admits nobody, instead of falling back to the default access.
  static const std::wstring sddl = [] {
    auto sid = UserSid();
    return sid.ok() ? L"D:P(A;;GA;;;" + *sid + L")" : std::wstring(L"D:P");
  }();
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    return INVALID_HANDLE_VALUE;
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  HANDLE pipe = CreateNamedPipeW(
      name.c_str(),
      PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
      PIPE_UNLIMITED_INSTANCES, kOutBuffer, kInBuffer, 0, &attributes);
  // Kept across LocalFree, as Start reports GetLastError() after this returns.
  const DWORD code = GetLastError();
  LocalFree(descriptor);
  SetLastError(code);
  return pipe;
}

}  // namespace

Result<std::unique_ptr<PipeListener>> PipeListener::Start(const std::string& instance_id,
                                                          ExposedService service,
                                                          std::function<void()> on_launch) {
  auto name = PipeName(instance_id);
  if (!name.ok()) return Error::Wrap("local request channel", name.error());
  // Made here and not on the accept thread, so that a failure reaches the caller and clients can
  // connect as soon as Start returns.
  HANDLE first = NewInstance(*name, true);
  if (first == INVALID_HANDLE_VALUE) {
    return WindowsError("local request channel", GetLastError());
  }
  return std::unique_ptr<PipeListener>(
      new PipeListener(*name, first, std::move(service), std::move(on_launch)));
}

PipeListener::PipeListener(std::wstring name, HANDLE first_instance, ExposedService service,
                           std::function<void()> on_launch)
    : name_(std::move(name)),
      stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      server_(std::make_unique<channel::Server>(std::move(service), std::move(on_launch))) {
  // Started last: acceptLoop uses name_, stop_ and server_, which must be ready by then.
  accept_thread_ = std::thread([this, first_instance] { acceptLoop(first_instance); });
}

// The program never gets here (it ends with _Exit); a test does.
PipeListener::~PipeListener() {
  // The order matters: the thread must have ended before server_ goes, as it calls Serve, and
  // before stop_ is closed, as it waits on it.
  SetEvent(stop_);
  accept_thread_.join();
  server_.reset();
  CloseHandle(stop_);
}

void PipeListener::acceptLoop(HANDLE instance) {
  HANDLE connected = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  while (instance != INVALID_HANDLE_VALUE) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = connected;
    ResetEvent(connected);
    bool ready = ConnectNamedPipe(instance, &overlapped) != FALSE;
    if (!ready) {
      const DWORD code = GetLastError();
      // A client connected between the creation of the instance and ConnectNamedPipe; this is a
      // success, though the call returns FALSE.
      if (code == ERROR_PIPE_CONNECTED) {
        ready = true;
      } else if (code == ERROR_IO_PENDING) {
        const HANDLE handles[] = {connected, stop_};
        if (WaitForMultipleObjects(2, handles, FALSE, INFINITE) != WAIT_OBJECT_0) {
          // Stopping: the pending connect must be over before `overlapped` goes out of scope and
          // the instance is closed.
          CancelIoEx(instance, &overlapped);
          DWORD ignored = 0;
          (void)GetOverlappedResult(instance, &overlapped, &ignored, TRUE);
          CloseHandle(instance);
          break;
        }
        DWORD ignored = 0;
        ready = GetOverlappedResult(instance, &overlapped, &ignored, FALSE) != FALSE;
      }
    }
    if (ready) {
      // The connection now owns the handle and closes it; the loop must not touch it again.
      server_->Serve(std::make_unique<PipeConnection>(instance));
    } else {
      CloseHandle(instance);  // a client that left before it was connected
    }
    if (WaitForSingleObject(stop_, 0) == WAIT_OBJECT_0) break;
    // Not marked as first: with that flag the creation would fail while an earlier instance is
    // still open.
    instance = NewInstance(name_, false);
    // Out of resources for the moment: try again shortly rather than stop serving.
    while (instance == INVALID_HANDLE_VALUE && WaitForSingleObject(stop_, 200) == WAIT_TIMEOUT) {
      // The 200 ms wait on stop_ is also the pause between tries; a stop ends it at once, and the
      // invalid handle then ends the outer loop.
      instance = NewInstance(name_, false);
    }
  }
  CloseHandle(connected);
}

namespace {

Result<HANDLE> OpenPipe(const std::string& instance_id) {
  auto name = PipeName(instance_id);
  if (!name.ok()) return name.error();
  // At most six tries with five waits of up to 2 seconds between them. A wait that succeeds
  // reserves nothing, as another client may take the instance first, hence the loop.
  for (int attempt = 0;; ++attempt) {
    // SECURITY_IDENTIFICATION lets the serving process learn who the client is but not act in its
    // name.
    HANDLE pipe = CreateFileW(
        name->c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
        FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) return pipe;
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND) {
      return WindowsError("connect", code, channel::kErrNotRunning);
    }
    // Every instance is taken for the moment: the listener makes the next one.
    if (code != ERROR_PIPE_BUSY || attempt >= 5) return WindowsError("connect", code);
    (void)WaitNamedPipeW(name->c_str(), kBusyWait);
  }
}

}  // namespace

Result<DWORD> RunningCopyProcess(const std::string& instance_id) {
  // This is a real connection: the listener accepts it and then sees a client that leaves without
  // sending anything.
  auto pipe = OpenPipe(instance_id);
  if (!pipe.ok()) return pipe.error();
  ULONG process = 0;
  const bool known = GetNamedPipeServerProcessId(*pipe, &process) != FALSE;
  const DWORD code = GetLastError();
  CloseHandle(*pipe);
  if (!known) return WindowsError("the running copy's process", code);
  return static_cast<DWORD>(process);
}

}  // namespace valdry::shell::win32

namespace valdry::shell::channel {

Result<std::unique_ptr<Connection>> ConnectToRunningCopy(const std::string& instance_id) {
  auto pipe = win32::OpenPipe(instance_id);
  if (!pipe.ok()) return pipe.error();
  // From here the connection owns the handle and closes it when destroyed.
  return std::unique_ptr<Connection>(std::make_unique<win32::PipeConnection>(*pipe));
}

}  // namespace valdry::shell::channel
