/*
 * Handle first makes a shortened copy of the record, gives it to the wrapped sink and appends to
 * the ring only if that sink reports success. WithAttrs and WithGroup leave this handler unchanged
 * and return a new one around a derived sink, sharing the same buffer, so entries of all derived
 * handlers meet in one ring. Attributes given to WithAttrs are held twice: by the wrapped sink for
 * its output and in attrs_ for the ring's text.
 */
#include "applog/handler.h"

#include <chrono>
#include <variant>

#include "common/text.h"

namespace valdry::applog {
namespace {

bool IsUtf8Continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// `attr` with its value's text shortened when it is too long; short values keep their kind.
Attr Bounded(const Attr& attr) {
  if (const auto* text = std::get_if<std::string>(&attr.value)) {
    if (text->size() <= kMaxLogTextBytes) return attr;
    return Attr(attr.key, ShortenLogText(*text));
  }
  if (const auto* err = std::get_if<valdry::Error>(&attr.value)) {
    std::string text = err->Text();
    if (text.size() <= kMaxLogTextBytes) return attr;
    return Attr(attr.key, ShortenLogText(text));
  }
  return attr;
}

std::vector<Attr> Bounded(const std::vector<Attr>& attrs) {
  std::vector<Attr> out;
  out.reserve(attrs.size());
  for (const Attr& attr : attrs) out.push_back(Bounded(attr));
  return out;
}

}  // namespace

std::string ShortenLogText(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // A UTF-8 character has at most three continuation bytes; further back the text is not
  // UTF-8 anyway and is cut where the limit falls.
  std::size_t cut = max_bytes;
  // With max_bytes 4096 and a three-byte character starting at byte 4095, text[4096] is a
  // continuation byte, so cut steps back once to 4095 and the whole character is left out. Reading
  // text[cut] stays in range because text is longer than max_bytes here.
  for (int back = 0; back < 3 && cut > 0 && IsUtf8Continuation(text[cut]); ++back) --cut;
  if (IsUtf8Continuation(text[cut])) cut = max_bytes;
  std::string out(text.substr(0, cut));
  // The marker comes on top of the limit, so the result can be longer than max_bytes.
  out += "\xE2\x80\xA6 (" + std::to_string(text.size() - cut) + " more bytes)";
  return out;
}

Handler::Handler(std::shared_ptr<const Sink> wrapped, std::shared_ptr<Buffer> buffer)
    : wrapped_(std::move(wrapped)), buffer_(std::move(buffer)) {}

bool Handler::Enabled(Level level) const { return wrapped_->Enabled(level); }

Result<void> Handler::Handle(const Record& record) const {
  // The line and the entry are built from the same shortened record, so both show the marker.
  const Record bounded{record.time, record.level, ShortenLogText(record.message),
                       Bounded(record.attrs)};
  if (auto written = wrapped_->Handle(bounded); !written.ok()) return written;
  std::string attrs;
  // The handler's own attributes come first; WithAttrs already shortened them.
  for (const Attr& attr : attrs_) WriteAttr(attrs, attr);
  for (const Attr& attr : bounded.attrs) WriteAttr(attrs, attr);
  buffer_->Append(Entry{
      .time = std::chrono::duration_cast<std::chrono::milliseconds>(record.time.time_since_epoch())
                  .count(),
      .level = std::string(LevelName(record.level)),
      .message = bounded.message,
      .attrs = std::string(TrimSpace(attrs)),
      .seq = 0,
  });
  return Ok();
}

std::shared_ptr<const Sink> Handler::WithAttrs(std::vector<Attr> attrs) const {
  attrs = Bounded(attrs);
  auto derived = std::make_shared<Handler>(wrapped_->WithAttrs(attrs), buffer_);
  // A new Handler starts without attributes, so the inherited ones are copied before the new ones
  // follow.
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
  // No separator goes in front of the first pair: a=1 and then b=2 give "a=1 b=2".
  if (!out.empty()) out += ' ';
  out += attr.key;
  out += '=';
  const std::string value = ValueText(attr.value);
  out += value.find_first_of(" \t") != std::string::npos ? Quote(value) : value;
}

}  // namespace valdry::applog
