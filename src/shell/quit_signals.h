// The signals that quit a shell and the line every shell writes when one does: interrupt
// (SIGINT, Ctrl-C on a Windows console) and termination (SIGTERM, the console's close, logoff
// and shutdown events). The Linux shells block both in every thread and read them through a
// signalfd; the Windows console handler maps its events onto the same two.
// Threads: any.
#pragma once

#ifndef _WIN32
#include <signal.h>
#endif

namespace valdry::shell {

enum class QuitSignal { kInterrupt, kTermination };

// Writes "Received signal: <interrupt|terminated>. Quitting..." as one key=value line to
// standard error, the line a shell writes before a quit signal ends it.
void WriteSignalLine(QuitSignal signal);

#ifndef _WIN32
// SIGINT and SIGTERM.
sigset_t QuitSignals();

// The quit signal a signal number stands for: SIGINT the interrupt, any other termination.
QuitSignal QuitSignalOf(int signo);
#endif

}  // namespace valdry::shell
