// The key=value text writer: one line per record,
//   time=2026-12-15T13:05:01.123+01:00 level=INFO msg=starting version=2.0.9
// values quoted when empty or holding white space, '=', '"' or non-printable characters.
// Threads: any; lines from concurrent records never interleave.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "applog/record.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"

namespace valdry::applog {

class TextWriter : public Sink {
 public:
  // Writes to `out` (not owned; stdout or stderr) records at `min_level` and above.
  TextWriter(std::FILE* out, Level min_level);

  bool Enabled(Level level) const override;
  Result<void> Handle(const Record& record) const override;
  std::shared_ptr<const Sink> WithAttrs(std::vector<Attr> attrs) const override;
  std::shared_ptr<const Sink> WithGroup(std::string name) const override;

  // The line for `record` with its line break.
  std::string Format(const Record& record) const;

 private:
  // The stream and the lock that keeps its lines whole; shared with the writers derived from
  // this one, which write to the same stream.
  struct Stream {
    explicit Stream(std::FILE* out) : file(out) {}
    Mutex mu;
    std::FILE* const file VALDRY_GUARDED_BY(mu);
  };

  std::shared_ptr<Stream> stream_;
  Level min_level_;
  std::string bound_;   // pre-rendered attributes of WithAttrs
  std::string prefix_;  // "group." prefixes of WithGroup
};

}  // namespace valdry::applog
