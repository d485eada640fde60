/*
 * Turns loosely typed JSON into the plain records that the views hold. A build first passes its
 * input through Decoded, then reads single fields through Fields, which supplies the empty value
 * when a field is absent. Nested records and list elements take the same path, and a decoding
 * error at any level is handed up instead of a partly filled record. The number reading and
 * writing below serve these fields, and three of the helpers are also exported. Decoded values
 * live in local storage objects that the readers only point into, so a storage must outlive its
 * Fields.
 */
#include "shell/views/page_records.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace valdry::shell::views {
namespace {

// What a value stands for: text decoded as JSON, anything else itself. `storage` holds a
// decoded value for as long as the caller reads it.
Result<const OrderedJson*> Decoded(const OrderedJson& value, OrderedJson& storage) {
  // The result points either at `value` or into `storage`, so both must stay alive and unchanged
  // while it is read. Only one level of text is undone: text that decodes to another text stays a
  // text, which Fields then treats as having no fields.
  if (!value.is_string()) return &value;
  auto parsed = ParseJson(value.get_ref<const std::string&>());
  if (!parsed) return parsed.error();
  storage = OrderedJson(*parsed);
  return &storage;
}

// The fields of one record's source object; a source that is not an object has none.
class Fields {
 public:
  // Keeps a pointer, not a copy. A list, number or null leaves it null, so each lookup finds
  // nothing instead of failing.
  explicit Fields(const OrderedJson& source) : source_(source.is_object() ? &source : nullptr) {}

  // Integers also pass through double, so beyond 2^53 the digits can change: 9007199254740993 is
  // shown as 9007199254740992. Null never reaches CompactJson from here, because Find has already
  // turned it into the empty text.
  std::string Text(const char* key) const {
    const OrderedJson* value = Find(key);
    if (!value) return {};
    if (value->is_string()) return value->get<std::string>();
    if (value->is_number()) return NumberText(value->get<double>());
    if (value->is_boolean()) return value->get<bool>() ? "true" : "false";
    return CompactJson(*value);
  }

  // Text that does not read as a number, blank text included, gives 0 just like an absent field,
  // so a caller cannot tell these from a real 0. A boolean gives 0 too, even when true.
  double Number(const char* key) const {
    const OrderedJson* value = Find(key);
    if (!value) return 0;
    if (value->is_number()) return value->get<double>();
    if (value->is_string()) return ReadNumber(value->get_ref<const std::string&>()).value_or(0);
    return 0;
  }

  // No conversion takes place: the number 1 and the text "true" both give false.
  bool Boolean(const char* key) const {
    const OrderedJson* value = Find(key);
    return value && value->is_boolean() && value->get<bool>();
  }

  // The source of a nested record: the field decoded, or an empty object when it is absent.
  Result<const OrderedJson*> Nested(const char* key, OrderedJson& storage) const {
    // Static because its address is returned and must outlive the call.
    static const OrderedJson kEmpty = OrderedJson::object();
    if (!source_) return &kEmpty;
    // Looks the field up directly rather than through Find: a null is passed on as it is, and
    // Fields reads it as a record with no fields. Text that does not decode is thus the only way
    // to fail here.
    const auto it = source_->find(key);
    if (it == source_->end()) return &kEmpty;
    return Decoded(*it, storage);
  }

 private:
  // The field's value; nullptr when it is absent or null (both mean the empty value).
  const OrderedJson* Find(const char* key) const {
    if (!source_) return nullptr;
    const auto it = source_->find(key);
    if (it == source_->end() || it->is_null()) return nullptr;
    return &*it;
  }

  const OrderedJson* source_;
};

SystemRecord BuildSystem(const Fields& f) {
  // The values are matched to the members by position. All are strings, so a changed order here or
  // in SystemRecord would still compile and show the wrong texts.
  return {f.Text("computer_name"), f.Text("linux_system"), f.Text("os"),
          f.Text("os_version"),    f.Text("os_release"),   f.Text("os_architecture"),
          f.Text("processor"),     f.Text("username")};
}

Result<IdentityRecord> BuildIdentity(const Fields& f) {
  OrderedJson storage;
  auto system = f.Nested("device_system", storage);
  if (!system) return system.error();
  return IdentityRecord{f.Text("app_name"),        f.Number("device_type"),
                        f.Text("device_platform"), f.Text("device_model"),
                        f.Text("device_make"),     BuildSystem(Fields(**system))};
}

UpdateRecord BuildUpdate(const Fields& f) {
  return {f.Boolean("available"), f.Text("current_version"), f.Text("latest_version")};
}

Result<EntryRecord> BuildEntryFrom(const OrderedJson& value) {
  OrderedJson storage;
  auto source = Decoded(value, storage);
  if (!source) return source.error();
  const Fields f(**source);
  return EntryRecord{f.Number("time"), f.Text("level"), f.Text("message"), f.Text("attrs"),
                     f.Number("seq")};
}

// A text as a JSON string, escaped as the page's JSON writer escapes it (the same rules as the
// project's writer: \" \\ \b \f \n \r \t, other controls as \u00xx, everything else as it is).
void AppendQuoted(const std::string& text, std::string& out) {
  out += EncodeJson(OrderedJson(text));
}

// Calls itself for elements and members, so its depth follows the nesting of the value. A text
// inside is quoted as it stands, never decoded, even if it holds JSON.
void AppendJson(const OrderedJson& value, std::string& out) {
  if (value.is_string()) {
    AppendQuoted(value.get_ref<const std::string&>(), out);
  } else if (value.is_number()) {
    out += NumberText(value.get<double>());
  } else if (value.is_boolean()) {
    out += value.get<bool>() ? "true" : "false";
  } else if (value.is_array()) {
    out += '[';
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i > 0) out += ',';
      AppendJson(value[i], out);
    }
    out += ']';
  } else if (value.is_object()) {
    out += '{';
    bool first = true;
    for (const auto& [key, member] : value.items()) {
      if (!first) out += ',';
      first = false;
      AppendQuoted(key, out);
      out += ':';
      AppendJson(member, out);
    }
    out += '}';
  } else {
    out += "null";
  }
}

// The blanks that the page's number reading ignores around a number: white space and line
// terminators, ASCII and Unicode, and the byte order mark.
constexpr std::string_view kBlanks[] = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
    "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
    "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
    "\xEF\xBB\xBF"};

std::string_view TrimBlanks(std::string_view text) {
  // Passes repeat until one removes nothing, since removing one blank can uncover another that
  // comes earlier in the table: for " \t5" the first pass takes the space, the second the tab, and
  // the third ends the loop.
  for (bool trimmed = true; trimmed && !text.empty();) {
    trimmed = false;
    for (const std::string_view blank : kBlanks) {
      if (text.starts_with(blank)) text.remove_prefix(blank.size()), trimmed = true;
      if (text.ends_with(blank)) text.remove_suffix(blank.size()), trimmed = true;
    }
  }
  return text;
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Larger than any base in use, so ReadPrefixed rejects the character with its one comparison.
  return 99;
}

// "0x1F", "0o17", "0b101": an unsigned integer in base 16, 8 or 2.
std::optional<double> ReadPrefixed(std::string_view digits, int base) {
  // "1F" in base 16 gives 1, then 1 * 16 + 15 = 31. A sign is no digit, so "0x-1" is refused, and
  // a value too large for a double ends as infinity and is refused below.
  if (digits.empty()) return std::nullopt;
  double value = 0;
  for (const char c : digits) {
    const int d = DigitValue(c);
    if (d >= base) return std::nullopt;
    value = value * base + d;
  }
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

std::size_t CountDigits(std::string_view text, std::size_t at) {
  std::size_t n = 0;
  while (at + n < text.size() && text[at + n] >= '0' && text[at + n] <= '9') ++n;
  return n;
}

// True for [+-] digits [. digits] [e [+-] digits], the integer or the fraction part possibly
// empty but not both.
bool IsDecimal(std::string_view text) {
  // Decides what may reach strtod, which by itself would also take "inf", "nan" or a number
  // followed by other characters. "-.5e3" passes with no integer digits and one fraction digit;
  // "5." passes too, while "." and "5e" do not.
  std::size_t at = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  std::size_t mantissa = CountDigits(text, at);
  at += mantissa;
  if (at < text.size() && text[at] == '.') {
    const std::size_t fraction = CountDigits(text, at + 1);
    mantissa += fraction;
    at += 1 + fraction;
  }
  if (mantissa == 0) return false;
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    const std::size_t exponent = CountDigits(text, at);
    if (exponent == 0) return false;
    at += exponent;
  }
  return at == text.size();
}

}  // namespace

Result<ServiceStateRecord> BuildServiceState(const OrderedJson& value) {
  OrderedJson storage;
  auto source = Decoded(value, storage);
  if (!source) return source.error();
  const Fields f(**source);
  // A storage of its own: `f` may still be reading the object in `storage`, and decoding a nested
  // text into that would overwrite it.
  OrderedJson identity_storage;
  auto identity_source = f.Nested("identity", identity_storage);
  if (!identity_source) return identity_source.error();
  auto identity = BuildIdentity(Fields(**identity_source));
  if (!identity) return identity.error();
  OrderedJson update_storage;
  auto update = f.Nested("update", update_storage);
  if (!update) return update.error();
  return ServiceStateRecord{
      f.Text("status"),     f.Boolean("connected"),     f.Text("short_code"),
      f.Text("claimed_by"), f.Text("username"),         f.Text("device_id"),
      std::move(*identity), f.Number("last_update_ms"), BuildUpdate(Fields(**update))};
}

Result<EntryRecord> BuildEntry(const OrderedJson& value) { return BuildEntryFrom(value); }

Result<std::vector<EntryRecord>> BuildEntries(const OrderedJson& value) {
  OrderedJson storage;
  auto list = Decoded(value, storage);
  if (!list) return list.error();
  // Checked after decoding, so the text "null" also gives the empty list.
  if ((*list)->is_null()) return std::vector<EntryRecord>{};
  if (!(*list)->is_array()) return Error("a list of records was expected");
  std::vector<EntryRecord> entries;
  entries.reserve((*list)->size());
  for (const auto& element : **list) {
    auto entry = BuildEntryFrom(element);
    // One element that fails to decode fails the whole list; the entries built so far are dropped.
    if (!entry) return entry.error();
    entries.push_back(std::move(*entry));
  }
  return entries;
}

std::string NumberText(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-Infinity" : "Infinity";
  // Catches -0 as well, which compares equal to 0, so no sign is written.
  if (value == 0) return "0";
  // The shortest digits that read back as `value`, as d.ddde±x.
  char buffer[64];
  // 64 characters are ample: the longest shortest form of a double takes 24, so the call's error
  // code is not looked at.
  const auto written =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view scientific(buffer, static_cast<std::size_t>(written.ptr - buffer));
  const std::size_t e = scientific.find('e');
  std::string sign;
  std::string digits;
  // Drops the point and keeps the sign apart: "-1.25e+01" leaves "-" and "125".
  for (const char c : scientific.substr(0, e)) {
    if (c == '-') sign = "-";
    if (c >= '0' && c <= '9') digits += c;
  }
  int exponent = 0;
  const std::string_view exponent_text = scientific.substr(e + 1);
  // from_chars accepts a minus but no plus, so a leading plus is stepped over.
  std::from_chars(exponent_text.data() + (exponent_text[0] == '+' ? 1 : 0),
                  exponent_text.data() + exponent_text.size(), exponent);
  // The page's layout: n is the position of the decimal point after the first digit's place.
  const int k = static_cast<int>(digits.size());
  // The value is 0.DIGITS times 10^n: 12.5 has the digits "125" and exponent 1, so n = 2 and the
  // point follows the second digit.
  const int n = exponent + 1;
  // Whole numbers up to 21 places are filled up with zeros: 1200 has digits "12" and n = 4, so two
  // zeros follow. 1e20 has n = 21 and is still written out; 1e21 goes on to the exponent form.
  if (k <= n && n <= 21) return sign + digits + std::string(static_cast<std::size_t>(n - k), '0');
  if (0 < n && n <= 21) {
    return sign + digits.substr(0, static_cast<std::size_t>(n)) + "." +
           digits.substr(static_cast<std::size_t>(n));
  }
  // 0.000001 has n = -5, so five zeros precede its digit; 1e-7 has n = -6 and takes the exponent
  // form.
  if (-6 < n && n <= 0)
    return sign + "0." + std::string(static_cast<std::size_t>(-n), '0') + digits;
  // Built anew because to_chars pads the exponent to two digits: 1.5e-7 comes as "1.5e-07" and has
  // to end in "e-7".
  const std::string exponent_part =
      std::string("e") + (n - 1 < 0 ? "-" : "+") + std::to_string(n - 1 < 0 ? 1 - n : n - 1);
  if (k == 1) return sign + digits + exponent_part;
  return sign + digits.substr(0, 1) + "." + digits.substr(1) + exponent_part;
}

std::string CompactJson(const OrderedJson& value) {
  std::string out;
  AppendJson(value, out);
  return out;
}

std::optional<double> ReadNumber(std::string_view text) {
  text = TrimBlanks(text);
  // A bare "0x" is too short for this branch and fails as a decimal. So does "-0x10", since a sign
  // is allowed before decimals only.
  if (text.size() > 2 && text[0] == '0') {
    switch (text[1]) {
      case 'x':
      case 'X':
        return ReadPrefixed(text.substr(2), 16);
      case 'o':
      case 'O':
        return ReadPrefixed(text.substr(2), 8);
      case 'b':
      case 'B':
        return ReadPrefixed(text.substr(2), 2);
      default:
        break;
    }
  }
  if (!IsDecimal(text)) return std::nullopt;  // also "Infinity", which is not finite
  // strtod needs a terminating zero, which a view does not promise.
  const std::string copy(text);
  const double value = std::strtod(copy.c_str(), nullptr);
  // Well-formed text can still overflow: "1e999" becomes infinity and counts as no number.
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

}  // namespace valdry::shell::views
