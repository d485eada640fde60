#include "net/transport/http_head.h"

#include <charconv>

#include "common/text.h"

namespace valdry::net::transport {
namespace {

constexpr std::size_t kMaxHeadBytes = 16 * 1024;

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// "HTTP/1.1 200 Connection established"
Result<void> ParseStatusLine(std::string_view line, ResponseHead& head) {
  if (!line.starts_with("HTTP/1.") || line.size() < 12 || line[8] != ' ') {
    return Error("the answer is not HTTP");
  }
  const std::string_view code = line.substr(9, 3);
  int status = 0;
  auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), status);
  if (ec != std::errc() || end != code.data() + code.size() || status < 100 || status > 999 ||
      (line.size() > 12 && line[12] != ' ')) {
    return Error("the answer's status line is not valid");
  }
  head.status = status;
  head.reason = line.size() > 13 ? std::string(line.substr(13)) : std::string();
  return Ok();
}

}  // namespace

std::optional<std::string> ResponseHead::Field(std::string_view name) const {
  for (const auto& [field, value] : fields) {
    if (field == name) return value;
  }
  return std::nullopt;
}

Result<bool> ResponseHeadReader::Feed(std::string_view bytes) {
  const std::size_t searched_from = buffer_.size() >= 3 ? buffer_.size() - 3 : 0;
  buffer_.append(bytes);
  const auto end = buffer_.find("\r\n\r\n", searched_from);
  if (end == std::string::npos) {
    if (buffer_.size() > kMaxHeadBytes) return Error("the answer's head is larger than 16 KiB");
    return false;
  }
  if (end + 4 > kMaxHeadBytes) return Error("the answer's head is larger than 16 KiB");
  rest_ = buffer_.substr(end + 4);
  std::string_view head(buffer_.data(), end);
  bool first = true;
  while (!head.empty() || first) {
    const auto eol = head.find("\r\n");
    const std::string_view line = head.substr(0, eol);
    head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
    if (first) {
      first = false;
      if (auto status = ParseStatusLine(line, head_); !status.ok()) return status.error();
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      return Error("the answer holds a header line without a name");
    }
    head_.fields.emplace_back(AsciiLower(line.substr(0, colon)),
                              std::string(Trim(line.substr(colon + 1))));
  }
  buffer_.clear();
  return true;
}

std::string Base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (const std::size_t left = bytes.size() - i; left > 0) {
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    if (left == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += left == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace valdry::net::transport
