// The handled-message journal file as the agent finds it at start-up, any bytes (cut short by
// a power cut, damaged, or not ours): the reader must return entries or an error, never crash;
// whatever it accepts must be written back by the writer to a text that reads as the same
// entries, and the writer's text is its own fixed point.
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string>
#include <string_view>

#include "link/journal.h"

namespace {

using valdry::link::Journal;

bool Same(const std::deque<Journal::Entry>& a, const std::deque<Journal::Entry>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].packet_id != b[i].packet_id || a[i].digest != b[i].digest ||
        a[i].recorded != b[i].recorded) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using valdry::link::DecodeJournal;
  using valdry::link::EncodeJournal;
  const auto decoded = DecodeJournal(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!decoded.ok()) return 0;
  for (const auto& entry : *decoded) {
    // The agent never records identifier 0 (QoS 0 messages have none) or a time before 1970.
    if (entry.packet_id == 0 || entry.recorded < 0) std::abort();
  }
  const std::string encoded = EncodeJournal(*decoded);
  const auto again = DecodeJournal(encoded);
  if (!again.ok() || !Same(*again, *decoded)) std::abort();
  if (EncodeJournal(*again) != encoded) std::abort();
  return 0;
}
