#include "applog/log.h"

#include <cstdio>

#include "applog/text_writer.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"

namespace valdry::applog {
namespace {

// The process-wide sink, made at first use so that loggers running during static
// initialisation find it.
struct DefaultSink {
  Mutex mu;
  std::shared_ptr<const Sink> sink VALDRY_GUARDED_BY(mu) =
      std::make_shared<TextWriter>(stdout, Level::kInfo);
};

DefaultSink& DefaultSlot() {
  static DefaultSink slot;
  return slot;
}

}  // namespace

void SetDefault(std::shared_ptr<const Sink> sink) {
  DefaultSink& slot = DefaultSlot();
  MutexLock lock(slot.mu);
  slot.sink = std::move(sink);
}

std::shared_ptr<const Sink> Default() {
  DefaultSink& slot = DefaultSlot();
  MutexLock lock(slot.mu);
  return slot.sink;
}

void Log(Level level, std::string_view message, std::initializer_list<Attr> attrs) {
  const auto sink = Default();
  if (!sink->Enabled(level)) return;
  // The logger does not look at the handler's error: a lost line is not worth failing over.
  (void)sink->Handle(Record{std::chrono::system_clock::now(), level, std::string(message),
                            std::vector<Attr>(attrs)});
}

void Info(std::string_view message, std::initializer_list<Attr> attrs) {
  Log(Level::kInfo, message, attrs);
}
void Warn(std::string_view message, std::initializer_list<Attr> attrs) {
  Log(Level::kWarn, message, attrs);
}
void Error(std::string_view message, std::initializer_list<Attr> attrs) {
  Log(Level::kError, message, attrs);
}

void PrintLine(std::string_view line) { Log(Level::kInfo, line); }

void WriteConsole(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace valdry::applog
