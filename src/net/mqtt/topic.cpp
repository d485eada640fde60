/*
 * Checks topic names and filters, and matches one against the other level by level, where '/'
 * separates the levels. The two validators share the checks of length and encoding and then apply
 * their own wildcard rules. TopicMatches() does not validate again: it relies on '+' and '#'
 * filling whole levels and on '#' coming last.
 */
#include "net/mqtt/topic.h"

#include "net/mqtt/wire.h"

namespace valdry::net::mqtt {
namespace {

Result<void> ValidateTopicText(std::string_view text, std::string_view what) {
  if (text.empty()) return Error(std::string(what) + " is empty");
  // A topic travels behind a two-byte length, which can express no more than 65535.
  if (text.size() > 65535) return Error(std::string(what) + " is longer than 65535 bytes");
  if (!wire::IsValidUtf8(text)) return Error(std::string(what) + " is not valid UTF-8");
  return Ok();
}

}  // namespace

Result<void> ValidateTopicName(std::string_view name) {
  if (auto ok = ValidateTopicText(name, "topic name"); !ok) return ok;
  if (name.find_first_of("+#") != std::string_view::npos) {
    return Error("topic name contains a wildcard");
  }
  return Ok();
}

Result<void> ValidateTopicFilter(std::string_view filter) {
  if (auto ok = ValidateTopicText(filter, "topic filter"); !ok) return ok;
  std::size_t start = 0;
  while (true) {
    const auto end = filter.find('/', start);
    const auto level = filter.substr(start, end == std::string_view::npos ? end : end - start);
    // A wildcard must be its level's only character: "a/+/b" passes, "a/b+" does not. Empty
    // levels, as in "a//b", are allowed.
    if (level.size() > 1 && level.find_first_of("+#") != std::string_view::npos) {
      return Error("topic filter has a wildcard inside a level");
    }
    if (level == "#" && end != std::string_view::npos) {
      return Error("topic filter has '#' before its last level");
    }
    if (end == std::string_view::npos) return Ok();
    start = end + 1;
  }
}

bool TopicMatches(std::string_view filter, std::string_view name) {
  // Thus "#" and "+/x" do not match "$SYS/x", while "$SYS/#" does, because its first level is
  // literal.
  if (!name.empty() && name[0] == '$' && !filter.empty() &&
      (filter[0] == '+' || filter[0] == '#')) {
    return false;
  }
  std::size_t f = 0;
  std::size_t n = 0;
  while (true) {
    const auto f_end = filter.find('/', f);
    const auto level = filter.substr(f, f_end == std::string_view::npos ? f_end : f_end - f);
    if (level == "#") return true;  // also matches the parent level ("a/#" matches "a")
    const auto n_end = name.find('/', n);
    const auto part = name.substr(n, n_end == std::string_view::npos ? n_end : n_end - n);
    if (level != "+" && level != part) return false;
    const bool filter_done = f_end == std::string_view::npos;
    const bool name_done = n_end == std::string_view::npos;
    // One side has run out of levels. "a/+" against "a/b/c" fails because the name goes on; "+/#"
    // against "a" succeeds because only "#" remains of the filter.
    if (filter_done || name_done) {
      if (filter_done && name_done) return true;
      // "a/#" matches "a": the filter's remaining level is exactly "#".
      return name_done && filter.substr(f_end + 1) == "#";
    }
    f = f_end + 1;
    n = n_end + 1;
  }
}

}  // namespace valdry::net::mqtt
