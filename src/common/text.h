// The fixed text forms of the console and the wire, in one place:
// durations ("250ms", "1.234s", "2m5.5s"), quoted text with backslash escapes,
// the debugging map form ("map[k:v k2:v2]"), and RFC 3339 local times with milliseconds.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace valdry {

// "1h2m3.5s", "1.234s", "250ms", "1.5µs", "0s": the largest unit first, trailing zeros dropped.
std::string FormatDuration(std::chrono::nanoseconds d);

// `d` rounded to the nearest millisecond, then FormatDuration: the "took" form.
std::string FormatMillis(std::chrono::nanoseconds d);

// Double-quoted with backslash escapes: \" \\ \n \t ..., other control characters and invalid
// UTF-8 bytes as \x.., non-printable code points as \u.... / \U........ .
std::string Quote(std::string_view text);

// The plain debugging form of a JSON value: objects as map[k:v ...] with keys in ascending
// order, arrays as [a b], texts unquoted, numbers in shortest form (1e+06 style exponents),
// null as <nil>.
std::string FormatDebug(const nlohmann::json& value);

// The shortest text of a double as the debugging form writes it ("10", "2.5", "1e+06").
std::string FormatNumber(double value);

// Local time in RFC 3339 with milliseconds: "2026-12-15T13:05:01.123+01:00" ("Z" for UTC).
std::string FormatLocalTime(std::chrono::system_clock::time_point t);

// True when a key=value log value must be quoted: empty, or holding white space, '=', '"',
// a non-printable character or invalid UTF-8.
bool NeedsQuoting(std::string_view text);

// Decodes the UTF-8 code point that starts at text[pos] into `out`; returns its length in bytes,
// or 0 when the bytes there are not valid UTF-8 (overlong forms and surrogates included).
std::size_t DecodeUtf8(std::string_view text, std::size_t pos, char32_t& out);

// `text` without white space (ASCII and Unicode) at either end; invalid UTF-8 is kept.
std::string_view TrimSpace(std::string_view text);

// `text` with the ASCII letters A-Z in lower case (protocol tokens, host names, schemes).
std::string AsciiLower(std::string_view text);

// The unsigned decimal number that is the whole of `text` ("512", not "", "+5", " 5", "5k"),
// or nothing (also when it does not fit in 64 bits).
std::optional<std::uint64_t> ParseDecimal(std::string_view text);

// "host:port", with an IPv6 address in brackets: "[::1]:8883".
std::string JoinHostPort(std::string_view host, std::uint16_t port);

}  // namespace valdry
