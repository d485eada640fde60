/*
 * Turns text into a JSON value and back. ParseJson runs the library's event parser over the text,
 * and the builder passes the events on to the library's DOM builder, which fills ParseJson's local
 * result in place. A false return from the builder ends the parse; the reason it kept as text then
 * becomes the returned error.
 */
#include "common/json.h"

namespace valdry {
namespace {

// Builds the document like the library's own DOM builder, but stops at kMaxJsonDepth and
// keeps the parser's error text instead of throwing.
class BoundedDomBuilder {
 public:
  explicit BoundedDomBuilder(Json& result) : dom_(result, false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const std::string& s) {
    return dom_.number_float(v, s);
  }
  bool string(std::string& v) { return dom_.string(v); }
  bool binary(Json::binary_t& v) { return dom_.binary(v); }
  bool key(std::string& v) { return dom_.key(v); }
  bool start_object(std::size_t n) { return Enter() && dom_.start_object(n); }
  bool end_object() { return Leave() && dom_.end_object(); }
  bool start_array(std::size_t n) { return Enter() && dom_.start_array(n); }
  bool end_array() { return Leave() && dom_.end_array(); }
  bool parse_error(std::size_t position, const std::string& token,
                   const nlohmann::detail::exception& e) {
    // Kept here because sax_parse itself hands back only a bool.
    error_ = e.what();
    return dom_.parse_error(position, token, e);
  }

  const std::string& ErrorText() const { return error_; }

 private:
  bool Enter() {
    // Counts before comparing, so 128 open levels pass and the 129th is refused before the DOM
    // builder sees it. Siblings do not add up, since Leave gives their level back: [[],[]] peaks
    // at 2.
    if (++depth_ <= kMaxJsonDepth) return true;
    error_ = "json: nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels";
    return false;
  }
  bool Leave() {
    --depth_;
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  int depth_ = 0;
  std::string error_;
};

}  // namespace

Result<Json> ParseJson(std::string_view text, bool allow_trailing) {
  Json result;
  BoundedDomBuilder builder(result);
  const bool ok = Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json,
                                  /*strict=*/!allow_trailing);
  if (!ok) {
    return Error(builder.ErrorText().empty() ? std::string("json: invalid document")
                                             : builder.ErrorText());
  }
  return result;
}

std::string EncodeJson(const Json& value, int indent) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

std::string EncodeJson(const OrderedJson& value, int indent) {
  return value.dump(indent, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string StringMember(const Json& object, std::string_view key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  // A missing key, a member of another type such as 5, and a present empty string look the same to
  // the caller.
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace valdry
