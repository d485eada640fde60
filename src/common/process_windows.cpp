#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0A00  // Windows 10: the handle list of STARTUPINFOEX
#endif
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/mutex.h"
#include "common/process.h"
#include "common/win_text_windows.h"

namespace valdry::process {
namespace {

struct HandleCloser {
  void operator()(HANDLE h) const {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};
using Handle = std::unique_ptr<void, HandleCloser>;

Handle OpenNul(DWORD access) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return Handle(CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                            OPEN_EXISTING, 0, nullptr));
}

struct AttributeListDeleter {
  void operator()(LPPROC_THREAD_ATTRIBUTE_LIST list) const {
    DeleteProcThreadAttributeList(list);
    HeapFree(GetProcessHeap(), 0, list);
  }
};

// Reads the child's standard output on its own thread until the pipe closes, or until Finish
// ends it once the child is gone and the pipe holds nothing more.
class OutputReader {
 public:
  OutputReader(Handle pipe, std::size_t limit) : pipe_(std::move(pipe)), limit_(limit) {}
  ~OutputReader() {
    if (thread_.joinable()) thread_.join();
  }
  OutputReader(const OutputReader&) = delete;
  OutputReader& operator=(const OutputReader&) = delete;

  void Start() {
    thread_ = std::thread([this] {
      HANDLE self = nullptr;
      DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, 0, FALSE,
                      DUPLICATE_SAME_ACCESS);
      {
        MutexLock guard(lock_);
        thread_handle_.reset(self);
      }
      ReadAll();
      done_.store(true);
    });
  }

  // Called once the child has ended. Usually the pipe closes with the child's end; a process
  // that inherited its write end behind our back (wine's console host does, docs/notes/wine.md)
  // would keep the read waiting for ever, so a read that waits on an empty pipe is cancelled.
  // Nothing the child wrote is lost: a read waits only while the pipe holds nothing.
  void Finish() {
    while (!done_.load()) {
      HANDLE reader = nullptr;
      {
        MutexLock guard(lock_);
        reader = thread_handle_.get();
      }
      if (reader == nullptr) {  // not yet running
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      if (WaitForSingleObject(reader, 10) == WAIT_OBJECT_0) break;
      DWORD available = 0;
      if (!PeekNamedPipe(pipe_.get(), nullptr, 0, nullptr, &available, nullptr) || available == 0) {
        CancelSynchronousIo(reader);
      }
    }
    thread_.join();
  }

  std::string& Text() { return text_; }
  bool Overflow() const { return overflow_; }

 private:
  void ReadAll() {
    char buf[16384];
    DWORD n = 0;
    while (ReadFile(pipe_.get(), buf, sizeof buf, &n, nullptr) && n > 0) {
      const auto room = limit_ - std::min(limit_, text_.size());
      const auto take = std::min<std::size_t>(room, n);
      text_.append(buf, take);
      overflow_ = overflow_ || take < n;
    }
  }

  Handle pipe_;
  std::size_t limit_;
  std::string text_;
  bool overflow_ = false;
  std::atomic<bool> done_{false};
  Mutex lock_;
  Handle thread_handle_ VALDRY_GUARDED_BY(lock_);  // the reading thread, for Finish to cancel
  std::thread thread_;
};

DWORD WaitSlice(const Context& ctx) {
  auto deadline = ctx.Deadline();
  if (!deadline) return INFINITE;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Context::Clock::now())
          .count() +
      1;
  return static_cast<DWORD>(std::clamp<long long>(left, 0, 60'000));
}

// CreateProcessW, tried again when it fails with ERROR_INTERNAL_ERROR: the new process ended
// before it finished starting, which a loaded machine can cause once in a long while (seen
// under wine, where the child's loader occasionally fails to map itself; docs/notes/wine.md)
// and which says nothing about the program. Other failures (no such program, access denied)
// are final.
bool StartProcess(std::wstring& line, STARTUPINFOEXW& startup, PROCESS_INFORMATION& info) {
  constexpr int kAttempts = 3;
  for (int attempt = 1;; ++attempt) {
    if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                       CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                       &startup.StartupInfo, &info)) {
      return true;
    }
    if (GetLastError() != ERROR_INTERNAL_ERROR || attempt == kAttempts) return false;
  }
}

}  // namespace

Result<std::string> Run(const Context& ctx, const Command& command) {
  if (auto live = ctx.Check(); !live.ok()) return live.error();
  const auto start_error = [&](DWORD code) {
    return Error(fmt::format("start {}: {}", command.program, win::ErrorText(code)));
  };
  Handle nul_in = OpenNul(GENERIC_READ);
  Handle nul_out = OpenNul(GENERIC_WRITE);
  if (nul_in.get() == INVALID_HANDLE_VALUE || nul_out.get() == INVALID_HANDLE_VALUE) {
    return start_error(GetLastError());
  }
  std::optional<OutputReader> output;
  Handle write_end;
  if (command.capture_output) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    if (!CreatePipe(&read, &write, &inherit, 0)) return start_error(GetLastError());
    SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
    output.emplace(Handle(read), command.max_output);
    write_end.reset(write);
  }

  // Only these three handles reach the child, so that concurrent runs never hold each
  // other's pipes open.
  HANDLE inherited[3] = {nul_in.get(), write_end ? write_end.get() : nul_out.get(), nul_out.get()};
  const DWORD inherited_count = write_end ? 3 : 2;
  SIZE_T list_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
  std::unique_ptr<_PROC_THREAD_ATTRIBUTE_LIST, AttributeListDeleter> attributes(
      static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(HeapAlloc(GetProcessHeap(), 0, list_size)));
  if (!attributes || !InitializeProcThreadAttributeList(attributes.get(), 1, 0, &list_size) ||
      !UpdateProcThreadAttribute(attributes.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                 inherited_count * sizeof(HANDLE), nullptr, nullptr)) {
    return start_error(GetLastError());
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = inherited[0];
  startup.StartupInfo.hStdOutput = inherited[1];
  startup.StartupInfo.hStdError = inherited[2];
  startup.lpAttributeList = attributes.get();

  std::vector<std::string> argv{command.program};
  argv.insert(argv.end(), command.args.begin(), command.args.end());
  std::wstring line = win::Widen(WindowsCommandLine(argv));
  PROCESS_INFORMATION info{};
  if (!StartProcess(line, startup, info)) return start_error(GetLastError());
  Handle process(info.hProcess);
  Handle thread(info.hThread);
  write_end.reset();  // the child holds its own copy; its exit ends our reads

  if (output) output->Start();

  Handle cancel(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::optional<Error> ended;
  {
    std::stop_callback on_stop(ctx.Token(), [&cancel] { SetEvent(cancel.get()); });
    HANDLE waits[2] = {process.get(), cancel.get()};
    while (true) {
      const DWORD woke = WaitForMultipleObjects(2, waits, FALSE, WaitSlice(ctx));
      if (woke == WAIT_OBJECT_0) break;
      if (ctx.Done() || woke == WAIT_FAILED) {
        TerminateProcess(process.get(), 1);
        WaitForSingleObject(process.get(), INFINITE);
        ended = ctx.Done() ? ctx.Err() : start_error(GetLastError());
        break;
      }
    }
  }
  if (output) output->Finish();
  if (ended) return *ended;

  DWORD code = 0;
  GetExitCodeProcess(process.get(), &code);
  if (code != 0) return Error(fmt::format("exit status {}", code), std::string(kErrExitStatus));
  if (!output) return std::string();
  if (output->Overflow()) {
    return Error(
        fmt::format("{}: output larger than {} bytes", command.program, command.max_output));
  }
  return std::move(output->Text());
}

}  // namespace valdry::process
