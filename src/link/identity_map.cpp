#include "link/identity_map.h"

#include "common/text.h"

namespace valdry::link {
namespace {

// The text of one query value by its JSON kind.
std::string ValueText(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return value.get<std::string>();
    case Json::value_t::object:
    case Json::value_t::array:
      return EncodeJson(value);
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return FormatNumber(value.get<double>());
    case Json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case Json::value_t::null:
      return "<nil>";
    default:
      return FormatDebug(value);
  }
}

}  // namespace

Json identityMap(const sysinfo::Identity& identity) {
  // The identity's texts are valid UTF-8 or replaced, so the round trip cannot fail; an
  // unexpected failure leaves an empty map, as the refresh then still goes out.
  auto parsed = ParseJson(EncodeJson(sysinfo::ToJson(identity)));
  return parsed.ok() ? *parsed : Json::object();
}

std::string DeviceInitQuery(const Json& map) {
  std::string query;
  for (auto it = map.begin(); it != map.end(); ++it) {  // Json keeps keys sorted
    if (!query.empty()) query += '&';
    query += QueryEscape(it.key());
    query += '=';
    query += QueryEscape(ValueText(it.value()));
  }
  return query;
}

std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '.' || c == '~';
    if (plain) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

}  // namespace valdry::link
