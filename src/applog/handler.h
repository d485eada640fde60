// Handler: the process-wide log handler. It passes every record to the standard-output writer
// and, when that succeeded, renders the attributes into one line and appends an Entry to the
// ring. Threads: any; it holds no lock of its own.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "applog/buffer.h"
#include "applog/record.h"

namespace valdry::applog {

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
