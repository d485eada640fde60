// Envelope: the message record {"action": text, "payload": object} that travels to and from the
// backend, with the bounded decoder for inbound messages and the compact writer for outbound
// ones. Threads: plain functions without state.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"

namespace valdry::link {

// Inbound messages larger than this are refused before parsing: an action's payload carries at
// most a small file.
inline constexpr std::size_t kMaxEnvelopeBytes = 8 * 1024 * 1024;

struct Envelope {
  std::string action;
  Json payload = Json::object();  // always an object; missing or null in the message: empty
};

// Reads an inbound message. Members are matched ignoring letter case, an exact match first;
// other members are ignored. "action" that is not a text or "payload" that is not an object
// (null counts as missing) makes the message invalid, as does a document that is not an
// object or larger than kMaxEnvelopeBytes.
Result<Envelope> DecodeEnvelope(std::string_view bytes);

// The compact JSON text {"action":...,"payload":{...}}, "action" first, the payload's members
// (nested ones too) sorted by key. Bytes that are not valid UTF-8 are written as U+FFFD; the
// writing never fails.
Result<std::string> EncodeEnvelope(const Envelope& envelope);

}  // namespace valdry::link
