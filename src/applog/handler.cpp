#include "applog/handler.h"

#include <chrono>

#include "common/text.h"

namespace valdry::applog {
namespace {

std::string TrimSpace(const std::string& text) {
  const char* space = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(space);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

}  // namespace

Handler::Handler(std::shared_ptr<const Sink> wrapped, std::shared_ptr<Buffer> buffer)
    : wrapped_(std::move(wrapped)), buffer_(std::move(buffer)) {}

bool Handler::Enabled(Level level) const { return wrapped_->Enabled(level); }

Result<void> Handler::Handle(const Record& record) const {
  if (auto written = wrapped_->Handle(record); !written.ok()) return written;
  std::string attrs;
  for (const Attr& attr : attrs_) WriteAttr(attrs, attr);
  for (const Attr& attr : record.attrs) WriteAttr(attrs, attr);
  buffer_->Append(Entry{
      .time = std::chrono::duration_cast<std::chrono::milliseconds>(record.time.time_since_epoch())
                  .count(),
      .level = std::string(LevelName(record.level)),
      .message = record.message,
      .attrs = TrimSpace(attrs),
      .seq = 0,
  });
  return Ok();
}

std::shared_ptr<const Sink> Handler::WithAttrs(std::vector<Attr> attrs) const {
  auto derived = std::make_shared<Handler>(wrapped_->WithAttrs(attrs), buffer_);
  derived->attrs_ = attrs_;
  derived->attrs_.insert(derived->attrs_.end(), attrs.begin(), attrs.end());
  derived->groups_ = groups_;
  return derived;
}

std::shared_ptr<const Sink> Handler::WithGroup(std::string name) const {
  auto derived = std::make_shared<Handler>(wrapped_->WithGroup(name), buffer_);
  derived->attrs_ = attrs_;
  derived->groups_ = groups_;
  derived->groups_.push_back(std::move(name));
  return derived;
}

void WriteAttr(std::string& out, const Attr& attr) {
  if (attr.key.empty()) return;
  if (!out.empty()) out += ' ';
  out += attr.key;
  out += '=';
  const std::string value = ValueText(attr.value);
  out += value.find_first_of(" \t") != std::string::npos ? Quote(value) : value;
}

}  // namespace valdry::applog
