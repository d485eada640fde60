/*
 * Writes the quit line through a text writer made for that call and, outside Windows, builds the
 * signal set and maps signal numbers to QuitSignal.
 */
#include "shell/quit_signals.h"

#include <chrono>
#include <string>

#include "applog/text_writer.h"

namespace valdry::shell {

void WriteSignalLine(QuitSignal signal) {
  const char* name = signal == QuitSignal::kInterrupt ? "interrupt" : "terminated";
  applog::TextWriter stderr_writer(stderr, applog::Level::kInfo);
  (void)stderr_writer.Handle(
      applog::Record{std::chrono::system_clock::now(),
                     applog::Level::kInfo,
                     std::string("Received signal: ") + name + ". Quitting...",
                     {}});
}

#ifndef _WIN32
sigset_t QuitSignals() {
  // The set starts uninitialized, so it must be emptied before signals are added.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

QuitSignal QuitSignalOf(int signo) {
  return signo == SIGINT ? QuitSignal::kInterrupt : QuitSignal::kTermination;
}
#endif

}  // namespace valdry::shell
