/*
 * Renders a log record as one line of key=value text and appends it to a stdio stream. Handle
 * builds the whole line through Format before it takes the stream's lock, so only the write and
 * the flush are serialised. WithAttrs and WithGroup leave this writer unchanged and return a
 * modified copy that shares its Stream, and with it the lock.
 */
#include "applog/text_writer.h"

#include "common/text.h"

namespace valdry::applog {
namespace {

void AppendPair(std::string& line, std::string_view key, std::string_view value) {
  line += ' ';
  line += NeedsQuoting(key) ? Quote(key) : std::string(key);
  line += '=';
  line += NeedsQuoting(value) ? Quote(value) : std::string(value);
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

std::string ValueText(const Value& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  if (const auto* number = std::get_if<std::int64_t>(&value)) return std::to_string(*number);
  // An error attribute contributes only its text; its kind is not logged.
  return std::get<valdry::Error>(value).Text();
}

TextWriter::TextWriter(std::FILE* out, Level min_level)
    : stream_(std::make_shared<Stream>(out)), min_level_(min_level) {}

bool TextWriter::Enabled(Level level) const {
  return static_cast<int>(level) >= static_cast<int>(min_level_);
}

std::string TextWriter::Format(const Record& record) const {
  std::string line = "time=" + FormatLocalTime(record.time);
  line += " level=";
  line += LevelName(record.level);
  AppendPair(line, "msg", record.message);
  // Each pair in bound_ already starts with its own space, so the text is appended as it stands.
  line += bound_;
  for (const Attr& attr : record.attrs) {
    if (attr.key.empty()) continue;
    AppendPair(line, prefix_ + attr.key, ValueText(attr.value));
  }
  line += '\n';
  return line;
}

Result<void> TextWriter::Handle(const Record& record) const {
  const std::string line = Format(record);
  MutexLock lock(stream_->mu);
  std::FILE* const out = stream_->file;
  // The flush stays under the lock and inside the check, because a buffered write may fail only
  // when it is flushed.
  if (std::fwrite(line.data(), 1, line.size(), out) != line.size() || std::fflush(out) != 0) {
    return valdry::Error("write log line failed");
  }
  return Ok();
}

std::shared_ptr<const Sink> TextWriter::WithAttrs(std::vector<Attr> attrs) const {
  auto derived = std::make_shared<TextWriter>(*this);
  for (const Attr& attr : attrs) {
    if (attr.key.empty()) continue;
    // The prefix is fixed at binding time, so a later WithGroup does not rename these pairs:
    // binding a=1, then group g, then b=2 gives " a=1 g.b=2".
    AppendPair(derived->bound_, prefix_ + attr.key, ValueText(attr.value));
  }
  return derived;
}

std::shared_ptr<const Sink> TextWriter::WithGroup(std::string name) const {
  if (name.empty()) return std::make_shared<TextWriter>(*this);
  auto derived = std::make_shared<TextWriter>(*this);
  derived->prefix_ += name + ".";
  return derived;
}

}  // namespace valdry::applog
