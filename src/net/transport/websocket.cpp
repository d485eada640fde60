/*
 * Builds the client's side of a WebSocket handshake, checks the broker's answer, and converts
 * between payloads and frames. The key from NewKey goes into UpgradeRequest and must be given
 * again to CheckUpgrade, which recomputes the accept value from it. FrameDecoder is the part with
 * state: after Feed, Next is called until it yields nothing, and in_data_ decides whether it
 * parses a header or hands out more of the current payload.
 */
#include "net/transport/websocket.h"

#include <random>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "common/text.h"

namespace valdry::net::transport::websocket {
namespace {

constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// True when the comma-separated `list` holds `token` (any case).
bool ListHolds(std::string_view list, std::string_view token) {
  // A named copy, because `rest` and `item` are views into it for the whole loop.
  const std::string lower = AsciiLower(list);
  std::string_view rest = lower;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (item == token) return true;
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return false;
}

// The SHA-1 of the key's base64 text followed by the GUID, not of the 16 decoded bytes; the
// 20-byte digest becomes 28 base64 characters.
std::string AcceptFor(std::string_view key) {
  const std::string input = std::string(key) + std::string(kAcceptGuid);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha1(), nullptr);
  return Base64(std::string_view(reinterpret_cast<const char*>(digest), length));
}

std::mt19937& Engine() {
  // One engine per thread, seeded at its first use there, so callers need no lock.
  thread_local std::mt19937 engine{std::random_device{}()};
  return engine;
}

}  // namespace

std::string NewKey() {
  std::string bytes(16, '\0');
  for (char& c : bytes) c = static_cast<char>(Engine()() & 0xff);
  return Base64(bytes);
}

std::array<unsigned char, 4> NewMask() {
  const auto n = static_cast<std::uint32_t>(Engine()());
  return {static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
          static_cast<unsigned char>(n >> 16), static_cast<unsigned char>(n >> 24)};
}

std::string UpgradeRequest(std::string_view host, std::uint16_t port, std::string_view path,
                           std::string_view key) {
  return fmt::format(
      "GET {} HTTP/1.1\r\n"
      "Host: {}\r\n"
      "Upgrade: websocket\r\n"
      "Connection: Upgrade\r\n"
      "Sec-WebSocket-Key: {}\r\n"
      "Sec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Protocol: mqtt\r\n"
      "\r\n",
      path, JoinHostPort(host, port), key);
}

Result<void> CheckUpgrade(const ResponseHead& head, std::string_view key) {
  // The status comes first so that a plain refusal such as a 404 is reported as such and not as a
  // missing header. In the checks below an absent header reads as "" and fails.
  if (head.status != 101) {
    return Error(fmt::format("the broker answered {} {} instead of 101", head.status, head.reason));
  }
  if (!ListHolds(head.Field("upgrade").value_or(""), "websocket") ||
      !ListHolds(head.Field("connection").value_or(""), "upgrade")) {
    return Error("the broker's answer does not upgrade to a WebSocket");
  }
  // Compared exactly, since case matters in base64.
  if (head.Field("sec-websocket-accept").value_or("") != AcceptFor(key)) {
    return Error("the broker's Sec-WebSocket-Accept does not match our key");
  }
  if (AsciiLower(head.Field("sec-websocket-protocol").value_or("")) != "mqtt") {
    return Error("the broker did not accept the subprotocol \"mqtt\"");
  }
  return Ok();
}

std::string EncodeFrame(Opcode opcode, std::string_view payload,
                        const std::array<unsigned char, 4>& mask) {
  std::string frame;
  // 14 is the longest header: 2 bytes, 8 of extended length and 4 of mask.
  frame.reserve(payload.size() + 14);
  // 0x80 is the final bit: each payload goes out as one unfragmented message.
  frame += static_cast<char>(0x80 | static_cast<unsigned char>(opcode));
  const std::uint64_t size = payload.size();
  // The shortest length form that fits is used, big-endian. 125 fits in the second byte; 300 is
  // written as 126, 0x01, 0x2C; 70000 as 127 and eight bytes ending in 0x01, 0x11, 0x70.
  if (size < 126) {
    frame += static_cast<char>(0x80 | size);
  } else if (size <= 0xffff) {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>(size >> 8);
    frame += static_cast<char>(size & 0xff);
  } else {
    frame += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((size >> shift) & 0xff);
  }
  for (unsigned char m : mask) frame += static_cast<char>(m);
  const std::size_t start = frame.size();
  frame.append(payload);
  // The mask index counts from the start of the payload, not of the frame, so the header stays
  // unmasked.
  for (std::size_t i = 0; i < payload.size(); ++i) {
    frame[start + i] =
        static_cast<char>(static_cast<unsigned char>(frame[start + i]) ^ mask[i % 4]);
  }
  return frame;
}

Result<std::optional<Frame>> FrameDecoder::Next() {
  // Taken bytes are dropped only once they make up half the buffer, so an erase moves no more
  // bytes than it frees: with 60 of 100 taken it moves 40, with 30 taken it waits. This must
  // happen before nextHeader makes its view of the buffer.
  if (consumed_ > 0 && consumed_ >= buffer_.size() / 2) {
    buffer_.erase(0, consumed_);
    consumed_ = 0;
  }
  if (in_data_) return nextPiece();
  return nextHeader();
}

std::optional<Frame> FrameDecoder::nextPiece() {
  const std::size_t available = buffer_.size() - consumed_;
  // A data frame with an empty payload passes this test and yields one empty piece, which also
  // clears in_data_.
  if (available == 0 && data_left_ > 0) return std::nullopt;
  const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(data_left_, available));
  Frame piece;
  piece.opcode = data_.opcode;
  // Only the last piece of a final frame is final. A final frame of 10 bytes that arrives as 4 and
  // 6 gives fin false, then true.
  piece.fin = data_.fin && take == data_left_;
  piece.payload.assign(buffer_, consumed_, take);
  consumed_ += take;
  data_left_ -= take;
  in_data_ = data_left_ > 0;
  return piece;
}

// Takes nothing from the buffer until the header, and for a control frame its payload too, is
// complete, so a later call parses again from the same byte. A failed header is not skipped
// either: calling again gives the same error.
Result<std::optional<Frame>> FrameDecoder::nextHeader() {
  const std::string_view bytes = std::string_view(buffer_).substr(consumed_);
  if (bytes.size() < 2) return std::optional<Frame>();
  const auto b0 = static_cast<unsigned char>(bytes[0]);
  const auto b1 = static_cast<unsigned char>(bytes[1]);
  if ((b0 & 0x70) != 0) return Error("websocket frame with a reserved bit set");
  const unsigned opcode = b0 & 0x0f;
  const bool control = opcode >= 0x8;
  if (opcode != 0x0 && opcode != 0x1 && opcode != 0x2 && opcode != 0x8 && opcode != 0x9 &&
      opcode != 0xA) {
    return Error(fmt::format("websocket frame with the unknown opcode {}", opcode));
  }
  if ((b1 & 0x80) != 0) return Error("websocket frame from the broker is masked");
  std::uint64_t size = b1 & 0x7f;
  std::size_t header = 2;
  if (size == 126) {
    if (bytes.size() < 4) return std::optional<Frame>();
    size = (static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[2])) << 8) |
           static_cast<unsigned char>(bytes[3]);
    header = 4;
  } else if (size == 127) {
    if (bytes.size() < 10) return std::optional<Frame>();
    size = 0;
    for (int i = 2; i < 10; ++i) size = (size << 8) | static_cast<unsigned char>(bytes[i]);
    header = 10;
  }
  if (control && (size > 125 || (b0 & 0x80) == 0)) {
    return Error("websocket control frame that is fragmented or longer than 125 bytes");
  }
  // Tested on the announced size, before any payload is taken; the limit is for one frame, not for
  // a message of several.
  if (size > max_payload_) {
    return Error(
        fmt::format("websocket frame of {} bytes, more than the limit of {}", size, max_payload_));
  }
  Frame frame;
  frame.opcode = static_cast<Opcode>(opcode);
  frame.fin = (b0 & 0x80) != 0;
  if (control) {
    if (bytes.size() - header < size) return std::optional<Frame>();
    frame.payload.assign(bytes.substr(header, static_cast<std::size_t>(size)));
    consumed_ += header + static_cast<std::size_t>(size);
    return std::optional<Frame>(std::move(frame));
  }
  // From here the header is gone from the buffer, so data_, data_left_ and in_data_ must carry the
  // frame across calls. When no payload has arrived yet, nextPiece yields nothing and the next
  // call resumes there.
  consumed_ += header;
  data_ = std::move(frame);
  data_left_ = size;
  in_data_ = true;
  return nextPiece();
}

}  // namespace valdry::net::transport::websocket
