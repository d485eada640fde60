/*
 * Converts between message bytes and the Envelope record. Decoding checks size, syntax and
 * document kind in that order, then looks up each member and checks its type, returning an error
 * at the first failure. Encoding joins two separately encoded values into one object text.
 */
#include "link/envelope.h"

#include <algorithm>
#include <cctype>

namespace valdry::link {
namespace {

// The size test comes first because std::equal takes its length from `a` alone and would read past
// a shorter `b`. The casts keep bytes above 127 from reaching tolower as negative values, which is
// undefined.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The member named `key`: the exact name if present, else the first (in key order) whose name
// matches ignoring letter case, else nullptr.
const Json* FindMember(const Json& object, std::string_view key) {
  // An exact match wins even when its value is null: {"action":null,"Action":"x"} decodes with an
  // empty action.
  if (auto it = object.find(key); it != object.end()) return &*it;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (EqualFold(it.key(), key)) return &*it;
  }
  return nullptr;
}

Error KindError(std::string_view member, const Json& value, std::string_view want) {
  return Error("json: cannot read " + std::string(value.type_name()) + " into field \"" +
               std::string(member) + "\" of type " + std::string(want));
}

}  // namespace

Result<Envelope> DecodeEnvelope(std::string_view bytes) {
  if (bytes.size() > kMaxEnvelopeBytes) {
    return Error("payload larger than " + std::to_string(kMaxEnvelopeBytes) + " bytes");
  }
  auto parsed = ParseJson(bytes);
  if (!parsed.ok()) return parsed.error();
  const Json& document = *parsed;
  Envelope out;
  // A bare null document is no error: it yields an empty action and an empty payload object.
  if (document.is_null()) return out;
  if (!document.is_object()) {
    return Error("json: cannot read " + std::string(document.type_name()) + " into a message");
  }
  if (const Json* action = FindMember(document, "action"); action && !action->is_null()) {
    if (!action->is_string()) return KindError("action", *action, "string");
    out.action = action->get<std::string>();
  }
  if (const Json* payload = FindMember(document, "payload"); payload && !payload->is_null()) {
    if (!payload->is_object()) return KindError("payload", *payload, "object");
    out.payload = *payload;
  }
  return out;
}

Result<std::string> EncodeEnvelope(const Envelope& envelope) {
  // The conditional yields a temporary, so the payload is copied; the reference keeps that copy
  // alive until the return.
  const Json& body = envelope.payload.is_object() ? envelope.payload : Json::object();
  return "{\"action\":" + EncodeJson(Json(envelope.action)) + ",\"payload\":" + EncodeJson(body) +
         "}";
}

}  // namespace valdry::link
