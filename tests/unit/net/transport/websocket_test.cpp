#include "net/transport/websocket.h"

#include <gtest/gtest.h>

namespace valdry::net::transport::websocket {
namespace {

// The example of RFC 6455, section 1.3.
constexpr std::string_view kKey = "dGhlIHNhbXBsZSBub25jZQ==";
constexpr std::string_view kAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

ResponseHead Answer(int status, std::vector<std::pair<std::string, std::string>> fields) {
  ResponseHead head;
  head.status = status;
  head.reason = status == 101 ? "Switching Protocols" : "Not Found";
  head.fields = std::move(fields);
  return head;
}

TEST(WebSocketUpgrade, AsksForTheMqttSubprotocol) {
  const std::string request = UpgradeRequest("broker.example", 443, "/mqtt", kKey);
  EXPECT_TRUE(request.starts_with("GET /mqtt HTTP/1.1\r\nHost: broker.example:443\r\n"));
  for (const char* field :
       {"Upgrade: websocket\r\n", "Connection: Upgrade\r\n", "Sec-WebSocket-Version: 13\r\n",
        "Sec-WebSocket-Protocol: mqtt\r\n", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"}) {
    EXPECT_NE(request.find(field), std::string::npos) << field;
  }
  EXPECT_TRUE(request.ends_with("\r\n\r\n"));
  EXPECT_EQ(NewKey().size(), 24u);
  EXPECT_NE(NewKey(), NewKey());
}

TEST(WebSocketUpgrade, AcceptsOnlyA101WithTheKeyAndTheSubprotocol) {
  const std::vector<std::pair<std::string, std::string>> good = {
      {"upgrade", "WebSocket"},
      {"connection", "keep-alive, Upgrade"},
      {"sec-websocket-accept", std::string(kAccept)},
      {"sec-websocket-protocol", "mqtt"}};
  EXPECT_TRUE(CheckUpgrade(Answer(101, good), kKey).ok());

  const auto without = [&](std::string_view name, std::string value = "") {
    auto fields = good;
    for (auto& [field, v] : fields) {
      if (field == name) v = value;
    }
    return Answer(101, fields);
  };
  const struct {
    ResponseHead head;
    std::string error;
  } cases[] = {
      {Answer(404, good), "the broker answered 404 Not Found instead of 101"},
      {without("upgrade", "h2c"), "the broker's answer does not upgrade to a WebSocket"},
      {without("connection", "close"), "the broker's answer does not upgrade to a WebSocket"},
      {without("sec-websocket-accept", "x3JJHMbDL1EzLkh9GBhXDw=="),
       "the broker's Sec-WebSocket-Accept does not match our key"},
      {without("sec-websocket-protocol"), "the broker did not accept the subprotocol \"mqtt\""},
      {without("sec-websocket-protocol", "mqttv3.1"),
       "the broker did not accept the subprotocol \"mqtt\""},
  };
  for (const auto& c : cases) {
    const auto got = CheckUpgrade(c.head, kKey);
    ASSERT_FALSE(got.ok()) << c.error;
    EXPECT_EQ(got.error().Text(), c.error);
  }
}

// A frame as a broker sends it: unmasked.
std::string ServerFrame(unsigned first_byte, std::string_view payload) {
  std::string frame(1, static_cast<char>(first_byte));
  if (payload.size() < 126) {
    frame += static_cast<char>(payload.size());
  } else if (payload.size() <= 0xffff) {
    frame += static_cast<char>(126);
    frame += static_cast<char>(payload.size() >> 8);
    frame += static_cast<char>(payload.size() & 0xff);
  } else {
    frame += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) {
      frame += static_cast<char>((static_cast<std::uint64_t>(payload.size()) >> shift) & 0xff);
    }
  }
  return frame.append(payload);
}

TEST(WebSocketFrames, OurFramesAreMaskedAndCarryEveryLengthForm) {
  const std::array<unsigned char, 4> mask = {0x37, 0xfa, 0x21, 0x3d};
  // RFC 6455, section 5.7: a masked "Hello".
  EXPECT_EQ(EncodeFrame(Opcode::kText, "Hello", mask),
            std::string("\x81\x85\x37\xfa\x21\x3d\x7f\x9f\x4d\x51\x58", 11));
  for (std::size_t size : {0u, 125u, 126u, 65535u, 65536u}) {
    const std::string payload(size, 'm');
    const std::string frame = EncodeFrame(Opcode::kBinary, payload, mask);
    const std::size_t header = size < 126 ? 2 : size <= 0xffff ? 4 : 10;
    ASSERT_EQ(frame.size(), header + 4 + size) << size;
    EXPECT_EQ(static_cast<unsigned char>(frame[0]), 0x82);
    EXPECT_EQ(static_cast<unsigned char>(frame[1]) & 0x80, 0x80) << "the mask bit";
  }
}

TEST(WebSocketFrames, DataComesInPiecesAndControlFramesWholeWhateverTheCuts) {
  const std::string big(70'000, 'p');
  const std::string stream = ServerFrame(0x02, "MQ") + ServerFrame(0x89, "ping!") +
                             ServerFrame(0x80, "TT") + ServerFrame(0x82, "") +
                             ServerFrame(0x82, big) + ServerFrame(0x88, std::string("\x03\xe8", 2));
  for (const std::size_t piece :
       {std::size_t{1}, std::size_t{3}, std::size_t{4096}, stream.size()}) {
    FrameDecoder decoder(1 << 20);
    std::string data;
    std::vector<Frame> controls;
    std::size_t held = 0;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      decoder.Feed(std::string_view(stream).substr(at, piece));
      while (true) {
        auto next = decoder.Next();
        ASSERT_TRUE(next.ok()) << next.error().Text();
        if (!*next) break;
        held = std::max(held, (*next)->payload.size());
        if (static_cast<unsigned>((*next)->opcode) >= 0x8) {
          controls.push_back(std::move(**next));
        } else {
          data += (*next)->payload;
        }
      }
    }
    EXPECT_EQ(data, "MQTT" + big) << piece;
    ASSERT_EQ(controls.size(), 2u) << piece;
    EXPECT_EQ(controls[0].opcode, Opcode::kPing);
    EXPECT_EQ(controls[0].payload, "ping!");
    EXPECT_EQ(controls[1].opcode, Opcode::kClose);
    EXPECT_LE(held, std::max<std::size_t>(piece, 5)) << "a piece is at most what was fed";
  }
}

TEST(WebSocketFrames, RefusesFramesThatBreakTheRulesOrTheLimit) {
  const struct {
    std::string bytes;
    std::string error;
  } cases[] = {
      {std::string("\x82\x81\x00\x00\x00\x00x", 7), "websocket frame from the broker is masked"},
      {ServerFrame(0xc2, "x"), "websocket frame with a reserved bit set"},
      {ServerFrame(0x83, "x"), "websocket frame with the unknown opcode 3"},
      {ServerFrame(0x09, "x"),
       "websocket control frame that is fragmented or longer than 125 bytes"},
      {ServerFrame(0x89, std::string(126, 'x')),
       "websocket control frame that is fragmented or longer than 125 bytes"},
      {ServerFrame(0x82, std::string(1025, 'x')),
       "websocket frame of 1025 bytes, more than the limit of 1024"},
      // Refused from its header alone: the bytes of a huge frame are never awaited.
      {std::string("\x82\x7f\x7f\xff\xff\xff\xff\xff\xff\xff", 10),
       "websocket frame of 9223372036854775807 bytes, more than the limit of 1024"},
  };
  for (const auto& c : cases) {
    FrameDecoder decoder(1024);
    decoder.Feed(c.bytes);
    const auto got = decoder.Next();
    ASSERT_FALSE(got.ok()) << c.error;
    EXPECT_EQ(got.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace valdry::net::transport::websocket
