/*
 * Runs the agent without windows on one poll loop. PrepareSignals() blocks the quit signals so
 * that they stay pending for the signalfd that Run() reads; it has to come before other threads
 * start, since a new thread inherits its creator's mask. New() takes the instance guard and makes
 * the eventfd through which Quit() wakes Run(). The eventfd keeps its count, so a Quit() made
 * before Run() still ends the loop at its first poll.
 */
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "shell/headless/headless.h"
#include "shell/quit_signals.h"
#include "shell/single_instance.h"

namespace valdry::shell::headless {
namespace {

Error Errno(std::string_view what) {
  // Reads errno, so call it straight after the failing call.
  return Error(std::string(what) + ": " + std::strerror(errno));
}

class HeadlessApp : public Application {
 public:
  HeadlessApp(std::unique_ptr<SingleInstance> guard, std::function<void()> on_second_instance,
              int quit_fd)
      : guard_(std::move(guard)),
        on_second_instance_(std::move(on_second_instance)),
        quit_fd_(quit_fd) {}

  // The program never gets here (it ends with _Exit); a test that creates a shell does.
  ~HeadlessApp() override { close(quit_fd_); }

  // One loop for the three things that can happen: a quit signal, Quit(), a second launch.
  Result<void> Run() override {
    sigset_t signals = QuitSignals();
    const int signal_fd = signalfd(-1, &signals, SFD_CLOEXEC);
    if (signal_fd < 0) return Errno("signalfd");
    pollfd fds[3] = {{signal_fd, POLLIN, 0}, {quit_fd_, POLLIN, 0}, {guard_->fd(), POLLIN, 0}};
    while (true) {
      if (poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        // The text is built before close(), which may overwrite errno.
        Error err = Errno("poll");
        close(signal_fd);
        return err;
      }
      if (fds[0].revents & POLLIN) {
        signalfd_siginfo info{};
        // Only a full record ends the loop; after a short or failed read the other two descriptors
        // are still checked.
        if (read(signal_fd, &info, sizeof info) == sizeof info) {
          WriteSignalLine(QuitSignalOf(static_cast<int>(info.ssi_signo)));
          break;
        }
      }
      if (fds[1].revents & POLLIN) break;
      if (fds[2].revents & POLLIN) {
        // Repeats until AcceptLaunch() yields false, so launches queued behind one wakeup are each
        // answered.
        while (guard_->AcceptLaunch()) {
          if (on_second_instance_) on_second_instance_();
        }
      }
    }
    close(signal_fd);
    return Ok();
  }

  void Quit() override {
    const std::uint64_t one = 1;
    (void)!write(quit_fd_, &one, sizeof one);
  }

  // No pages, but the local request channel's followers (`valdry logs -f`).
  void Emit(std::string_view event, const OrderedJson& payload) override {
    guard_->Channel().Publish(event, payload);
  }
  void SetTrayLabels(std::string /*status_item*/, std::string /*code_item*/) override {}

 private:
  std::unique_ptr<SingleInstance> guard_;
  const std::function<void()> on_second_instance_;
  // Owned here: the destructor closes it.
  int quit_fd_;
};

}  // namespace

void PrepareSignals() {
  sigset_t signals = QuitSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

Result<std::unique_ptr<Application>> New(const AppOptions& options) {
  auto guard = SingleInstance::Take(options.instance_id, options.service);
  if (!guard.ok()) return guard.error();
  // A null guard without an error becomes a null application in an ok result, so callers must
  // check both.
  if (*guard == nullptr) return std::unique_ptr<Application>();
  const int quit_fd = eventfd(0, EFD_CLOEXEC);
  if (quit_fd < 0) return Errno("eventfd");
  return std::unique_ptr<Application>(
      std::make_unique<HeadlessApp>(std::move(*guard), options.on_second_instance, quit_fd));
}

}  // namespace valdry::shell::headless
