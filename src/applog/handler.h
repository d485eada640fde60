// Handler: the process-wide log handler. It shortens long texts of every record (see
// ShortenLogText), passes the record to the standard-output writer and, when that succeeded,
// renders the attributes into one line and appends an Entry to the ring. Threads: any; it
// holds no lock of its own.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "applog/buffer.h"
#include "applog/record.h"

namespace valdry::applog {

// The most bytes of one message or attribute value that the Handler writes and keeps. Records
// carry data from outside (a whole inbound message is logged as it arrives), so without a
// limit the ring would hold whatever arrived last, however large. With it, an entry holds at
// most a few times this per attribute, and the ring a bounded amount whatever arrives.
inline constexpr std::size_t kMaxLogTextBytes = 4 * 1024;

// `text` unchanged when it has at most `max_bytes` bytes. Otherwise its first `max_bytes`
// bytes, cut back to the start of a UTF-8 character, then the marker "… (N more bytes)" where
// N is the number of bytes left out. A message of 3 MiB logged as "received" thus keeps its
// first 4096 bytes followed by "… (3141632 more bytes)".
std::string ShortenLogText(std::string_view text, std::size_t max_bytes = kMaxLogTextBytes);

class Handler : public Sink {
 public:
  Handler(std::shared_ptr<const Sink> wrapped, std::shared_ptr<Buffer> buffer);

  bool Enabled(Level level) const override;
  Result<void> Handle(const Record& record) const override;
  std::shared_ptr<const Sink> WithAttrs(std::vector<Attr> attrs) const override;
  std::shared_ptr<const Sink> WithGroup(std::string name) const override;

 private:
  std::shared_ptr<const Sink> wrapped_;
  std::shared_ptr<Buffer> buffer_;
  std::vector<Attr> attrs_;
  // Carried to derived handlers for the wrapped writer; the ring's text never uses them.
  std::vector<std::string> groups_;
};

// Appends " key=value" for the ring's attribute text: nothing for an empty key, the value
// quoted only when it holds a blank or a tab.
void WriteAttr(std::string& out, const Attr& attr);

}  // namespace valdry::applog
