/*
 * Formats values as text for people to read and does small parsing and trimming jobs. DecodeUtf8
 * is the base of the text half: Quote, NeedsQuoting and TrimSpace step through their input with
 * it, and each has its own answer to malformed bytes. FormatMillis rounds and then hands over to
 * FormatDuration, and FormatDebug walks a JSON value recursively, sending its numbers through
 * FormatNumber. The functions share no state of their own.
 */
#include "common/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include <fmt/format.h>

#include "common/json.h"

namespace valdry {

// Decodes the code point at `pos`, which must be inside the text, and returns its length in bytes.
// Malformed input gives 0 and leaves `out` untouched, so callers must handle 0 or they would never
// advance. The bytes C3 A9 give (0x03 << 6) | 0x29 = 0xE9 and length 2.
std::size_t DecodeUtf8(std::string_view text, std::size_t pos, char32_t& out) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  std::size_t len = 0;
  char32_t cp = 0;
  // The smallest code point that needs this many bytes. It exposes overlong forms: C0 80 decodes
  // to 0, which is below 0x80, and is refused.
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    // A continuation byte with no lead byte before it, or a byte from 0xF8 up, which cannot start
    // a sequence.
    return 0;
  }
  if (pos + len > text.size()) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    if ((byte(pos + i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(pos + i) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  out = cp;
  return len;
}

namespace {

// The plain space counts as printable here, the no-break space does not.
bool IsPrintable(char32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp <= 0xA0) return false;      // C1 controls and the no-break space
  if (cp == 0xAD) return false;                    // soft hyphen
  if (cp >= 0x200B && cp <= 0x200F) return false;  // zero-width and direction marks
  if (cp >= 0x2028 && cp <= 0x202E) return false;
  if (cp >= 0x2066 && cp <= 0x206F) return false;
  if (cp == 0xFEFF || cp == 0xFFFE || cp == 0xFFFF) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;  // private use
  return true;
}

bool IsSpace(char32_t cp) {
  return cp == ' ' || (cp >= '\t' && cp <= '\r') || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Writes `value` with up to `digits` fractional digits, trailing zeros dropped.
void AppendFraction(std::string& out, std::uint64_t whole, std::uint64_t frac, int digits) {
  out += std::to_string(whole);
  if (frac == 0) return;
  // Padding to `digits` keeps the place value: 1050 ns arrives as whole 1 and frac 50 with 3
  // digits, becomes "050", then "05", and prints as 1.05µs.
  std::string f = fmt::format("{:0{}}", frac, digits);
  while (!f.empty() && f.back() == '0') f.pop_back();
  out += '.';
  out += f;
}

}  // namespace

// Picks the largest unit below a second that fits, or hours, minutes and seconds from one second
// up: 1,500,000 ns gives "1.5ms" and 90.5 s gives "1m30.5s".
std::string FormatDuration(std::chrono::nanoseconds d) {
  std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string out;
  const bool negative = ns < 0;
  // The magnitude of INT64_MIN does not fit in int64_t; unsigned arithmetic keeps it exact.
  std::uint64_t u = negative ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
  if (negative) out += '-';
  if (u < 1000) {
    out += std::to_string(u) + "ns";
  } else if (u < 1000000) {
    AppendFraction(out, u / 1000, u % 1000, 3);
    out += "µs";
  } else if (u < 1000000000) {
    AppendFraction(out, u / 1000000, u % 1000000, 6);
    out += "ms";
  } else {
    const std::uint64_t seconds = u / 1000000000;
    const std::uint64_t frac = u % 1000000000;
    const std::uint64_t hours = seconds / 3600;
    const std::uint64_t minutes = (seconds / 60) % 60;
    if (hours > 0) out += std::to_string(hours) + "h";
    // Once there are hours the minutes are written even when zero, so 3600 s reads "1h0m0s". Hours
    // are not split into days.
    if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
    AppendFraction(out, seconds % 60, frac, 9);
    out += "s";
  }
  return out;
}

std::string FormatMillis(std::chrono::nanoseconds d) {
  // Halves round away from zero (std::chrono::round would round them to even).
  const std::int64_t ns = d.count();
  // Integer division cuts towards zero, so half a millisecond with the sign of the value is added
  // first: 1,500,000 ns becomes 2,000,000 and gives 2ms, and -1,500,000 ns gives -2ms. 499,999 ns
  // ends as "0s".
  const std::int64_t half = ns < 0 ? -500'000 : 500'000;
  return FormatDuration(std::chrono::milliseconds((ns + half) / 1'000'000));
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp = 0;
    const std::size_t len = DecodeUtf8(text, pos, cp);
    // Only the one bad byte is escaped and decoding resumes at the next, so valid text after a
    // broken sequence is still shown as it is.
    if (len == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[pos]));
      ++pos;
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (IsPrintable(cp) || cp == ' ') {
          out.append(text.substr(pos, len));
        } else if (cp < 0x80) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
        } else if (cp < 0x10000) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
        } else {
          out += fmt::format("\\U{:08x}", static_cast<unsigned>(cp));
        }
    }
    pos += len;
  }
  out += '"';
  return out;
}

// True when the bare text would be empty, malformed or ambiguous beside a key=value pair. A
// backslash alone does not ask for quotes, although Quote escapes it.
bool NeedsQuoting(std::string_view text) {
  if (text.empty()) return true;
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp = 0;
    const std::size_t len = DecodeUtf8(text, pos, cp);
    if (len == 0) return true;
    if (cp == '=' || cp == '"' || IsSpace(cp) || !IsPrintable(cp)) return true;
    pos += len;
  }
  return false;
}

// Returns a view into the caller's memory, so that memory must outlive the result. Malformed bytes
// are not space and stop the trimming at either end.
std::string_view TrimSpace(std::string_view text) {
  while (!text.empty()) {
    char32_t cp = 0;
    const std::size_t len = DecodeUtf8(text, 0, cp);
    if (len == 0 || !IsSpace(cp)) break;
    text.remove_prefix(len);
  }
  while (!text.empty()) {
    // The last code point starts at the last byte that is not a continuation byte.
    std::size_t start = text.size() - 1;
    // Steps back over at most three continuation bytes, as a code point has no more than four
    // bytes. With "a" and U+3000 (E3 80 80), start goes from 3 to 1.
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    char32_t cp = 0;
    const std::size_t len = DecodeUtf8(text, start, cp);
    // The decoded length must reach exactly to the end. For a space followed by a stray 0x80,
    // start lands on the space, but its length 1 is not 2, so nothing is cut.
    if (len != text.size() - start || !IsSpace(cp)) break;
    text.remove_suffix(len);
  }
  return text;
}

std::string FormatNumber(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  if (value == 0) return std::signbit(value) ? "-0" : "0";
  // The fewest significant digits that read back as the same double.
  std::string scientific;
  // Seventeen significant digits, reached at precision 16, identify any finite double, so the loop
  // finds a match before it runs out. 0.1 already matches at precision 0, as "1e-01".
  for (int precision = 0; precision <= 17; ++precision) {
    scientific = fmt::format("{:.{}e}", value, precision);
    if (std::strtod(scientific.c_str(), nullptr) == value) break;
  }
  // From here the number is a digit string and a decimal exponent: 1234.5 is "1.2345e+03", which
  // leaves digits "12345" and exponent 3.
  const auto e = scientific.find('e');
  const int exponent = std::stoi(scientific.substr(e + 1));
  std::string digits = scientific.substr(0, e);
  std::string out;
  if (digits[0] == '-') {
    out = "-";
    digits.erase(0, 1);
  }
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  const int significant = static_cast<int>(digits.size());
  // Exponent form outside 1e-4 <= |value| < 1e6, as the shortest %g form does.
  if (exponent < -4 || exponent >= 6) {
    // One digit goes before the point and the rest after it: 1500000 gives "1.5e+06", and a lone
    // digit has no point, as in "1e+06".
    out += digits.substr(0, 1);
    if (significant > 1) {
      out += '.';
      out.append(digits, 1);
    }
    return out + fmt::format("e{}{:02}", exponent < 0 ? '-' : '+', std::abs(exponent));
  }
  // The zeros between the point and the first digit number one less than the exponent's magnitude:
  // 0.05 has digits "5" and exponent -2, so one zero is added.
  if (exponent < 0) {
    return out + "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  }
  // The count of digits before the point. 100 has digits "1" and whole 3, so two zeros are
  // appended; 1234.5 has whole 4 and is split after "1234".
  const auto whole = static_cast<std::size_t>(exponent + 1);
  if (digits.size() <= whole) return out + digits + std::string(whole - digits.size(), '0');
  return out + digits.substr(0, whole) + "." + digits.substr(whole);
}

// For display, not for reading back: strings are unquoted, so the text "true" looks like the
// boolean. {"b":[1,2],"a":null} gives map[a:<nil> b:[1 2]].
std::string FormatDebug(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "<nil>";
    case nlohmann::json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::string:
      return value.get_ref<const std::string&>();
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      // Integers also pass through double, so 1000000 prints as 1e+06 and values beyond 2^53 may
      // lose their last digits.
      return FormatNumber(value.get<double>());
    case nlohmann::json::value_t::array: {
      std::string out = "[";
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (i > 0) out += ' ';
        out += FormatDebug(value[i]);
      }
      return out + "]";
    }
    case nlohmann::json::value_t::object: {
      std::vector<std::string> keys;
      for (const auto& item : value.items()) keys.push_back(item.key());
      std::sort(keys.begin(), keys.end());
      std::string out = "map[";
      for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i > 0) out += ' ';
        out += keys[i] + ":" + FormatDebug(value.at(keys[i]));
      }
      return out + "]";
    }
    default:
      return EncodeJson(value);
  }
}

std::string FormatLocalTime(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch());
  // Rounding down keeps the milliseconds from 0 to 999 before 1970 as well: -1 ms becomes second
  // -1 and 999 ms, where truncation would give second 0 and -1 ms.
  std::time_t seconds =
      static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(ms).count());
  const int millis = static_cast<int>(ms.count() - static_cast<std::int64_t>(seconds) * 1000);
  std::tm local{};
#ifdef _WIN32
  // Windows has no tm_gmtoff: the offset is the local fields read as UTC minus the instant.
  localtime_s(&local, &seconds);
  // _mkgmtime may rewrite the fields it is given, so it works on a copy.
  std::tm fields = local;
  const long offset = static_cast<long>(_mkgmtime(&fields) - seconds);
#else
  localtime_r(&seconds, &local);
  const long offset = local.tm_gmtoff;
#endif
  std::string zone = "Z";
  if (offset != 0) {
    // The sign is split off so that hours and minutes both come out positive: -12600 seconds gives
    // 3 and 30, written -03:30.
    const long abs = offset < 0 ? -offset : offset;
    zone = fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', abs / 3600, (abs % 3600) / 60);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}{}", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                     millis, zone);
}

// Changes only A to Z, whatever the locale; the bytes of multi-byte UTF-8 characters pass through
// unchanged.
std::string AsciiLower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  return lower;
}

// The whole text must be digits: empty text, a sign, a space or a tail gives nothing, as does a
// value above 18446744073709551615. Leading zeros are accepted.
std::optional<std::uint64_t> ParseDecimal(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A colon in the host marks it as an IPv6 address, whose own colons would blur into the port's:
// "::1" and 80 give "[::1]:80". The host must come without brackets.
std::string JoinHostPort(std::string_view host, std::uint16_t port) {
  const bool v6 = host.find(':') != std::string_view::npos;
  return fmt::format("{}{}{}:{}", v6 ? "[" : "", host, v6 ? "]" : "", port);
}

}  // namespace valdry
