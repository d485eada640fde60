// The one JSON library (nlohmann/json), the bounded parse every decoder of outside input goes
// through (never throws, refuses nesting deeper than kMaxJsonDepth, reports the parser's text
// as the error), and the one writer of JSON text for the wire, files and the page.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace valdry {

using Json = nlohmann::json;                 // objects with keys in ascending order
using OrderedJson = nlohmann::ordered_json;  // objects with keys in insertion order

inline constexpr int kMaxJsonDepth = 128;

// Parses one JSON document. With `allow_trailing` only the first value is read and whatever
// follows it is ignored (as a stream decoder does); otherwise trailing text is an error.
Result<Json> ParseJson(std::string_view text, bool allow_trailing = false);

// The JSON text of `value`: compact, or with `indent` blanks per level when it is 0 or more.
// Never fails on text: bytes that are not valid UTF-8 are written as U+FFFD, so that one bad
// name (a printer named in the console's code page) cannot stop a whole document.
std::string EncodeJson(const Json& value, int indent = -1);
std::string EncodeJson(const OrderedJson& value, int indent = -1);

// The value of `key` in `object` when it is a JSON string, else the empty text.
std::string StringMember(const Json& object, std::string_view key);

}  // namespace valdry
