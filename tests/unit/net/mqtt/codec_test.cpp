// The packet codec and the framer, fed with raw bytes.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "net/mqtt/framer.h"
#include "net/mqtt/packet.h"
#include "net/mqtt/topic.h"
#include "net/mqtt/wire.h"
#include "test_bytes.h"

namespace valdry::net::mqtt {
namespace {

using test::Hex;
using test::ToHex;

// The first error the framer or the packet's decoder reports for `bytes`.
std::string FirstError(std::string_view bytes) {
  // The 1 MiB limit is far above the payloads passed in here, so their packets come out as whole
  // frames that the decoders can check.
  Framer framer(1 << 20);
  while (true) {
    // Next() moves the view past the bytes it used, so each round goes on where the last one
    // stopped.
    auto next = framer.Next(bytes);
    if (!next.ok()) return next.error().Text();
    // Accepted input ends here too: for "c0 00" the first round decodes the PINGREQ, the second
    // finds no bytes left. A case that expects an error therefore fails with "incomplete" if its
    // packet is accepted.
    if (!next->has_value()) return "incomplete";
    auto* frame = std::get_if<Frame>(&**next);
    // An OversizePublish has no body to decode, so it is passed over.
    if (!frame) continue;
    // Each decoder returns a Result of its own type. Only the error is copied into this one, so a
    // single check after the switch serves them all.
    Result<void> decoded = Ok();
    switch (TypeOf(frame->header)) {
      case PacketType::kConnect: {
        auto p = DecodeConnect(frame->header, frame->body);
        if (!p.ok()) decoded = p.error();
        break;
      }
      case PacketType::kConnack: {
        auto p = DecodeConnack(frame->header, frame->body);
        if (!p.ok()) decoded = p.error();
        break;
      }
      case PacketType::kPublish: {
        auto p = DecodePublish(frame->header, frame->body);
        if (!p.ok()) decoded = p.error();
        break;
      }
      case PacketType::kSubscribe: {
        auto p = DecodeSubscribe(frame->header, frame->body);
        if (!p.ok()) decoded = p.error();
        break;
      }
      case PacketType::kSuback: {
        auto p = DecodeSuback(frame->header, frame->body);
        if (!p.ok()) decoded = p.error();
        break;
      }
      case PacketType::kUnsubscribe: {
        auto p = DecodeUnsubscribe(frame->header, frame->body);
        if (!p.ok()) decoded = p.error();
        break;
      }
      case PacketType::kPingreq:
      case PacketType::kPingresp:
      case PacketType::kDisconnect:
        decoded = DecodeEmpty(frame->header, frame->body);
        break;
      default: {
        auto p = DecodeAck(frame->header, frame->body);
        if (!p.ok()) decoded = p.error();
      }
    }
    if (!decoded.ok()) {
      // EXPECT rather than ASSERT, because a failing ASSERT returns without a value and this
      // function returns a string.
      EXPECT_TRUE(decoded.error().Is(kErrMalformed));
      return decoded.error().Text();
    }
  }
}

TEST(Codec, EncodesKnownBytes) {
  struct Case {
    std::string name;
    std::string (*encode)();
    std::string hex;
  };
  // In the first case 0x14 is 20 bytes: 6 for the protocol name with its length, 1 level, 1 flags,
  // 2 keep-alive, then 4, 3 and 3 for identifier, user and password. The flags c0 are user (80)
  // plus password (40), and 00 0f is the keep-alive of 15.
  const Case cases[] = {
      {"connect with user, password, keep-alive",
       [] {
         std::string out;
         EncodeConnect(Connect{"c1", "u", "p", std::nullopt, false, 15}, out);
         return out;
       },
       "10 14 00 04 4d 51 54 54 04 c0 00 0f 00 02 63 31 00 01 75 00 01 70"},
      {"connect clean without user, with a will",
       [] {
         // The flags 2e add up from will retain (20), will QoS 1 (08), will present (04) and clean
         // session (02). The empty client identifier still takes its two length bytes, 00 00.
         std::string out;
         EncodeConnect(Connect{"", std::nullopt, std::nullopt, Will{"w", "x", 1, true}, true, 0},
                       out);
         return out;
       },
       "10 12 00 04 4d 51 54 54 04 2e 00 00 00 00 00 01 77 00 01 78"},
      {"connack session present",
       [] {
         std::string out;
         EncodeConnack(Connack{true, 0}, out);
         return out;
       },
       "20 02 01 00"},
      {"publish QoS 1 retained dup",
       [] {
         std::string out;
         // 3b is the type 30 plus DUP (8), QoS 1 shifted left by one (2) and retain (1). The 9
         // bytes are 2 + 3 for the topic, 2 for the identifier and 2 of payload, which has no
         // length of its own.
         EncodePublish(Publish{"a/b", "hi", 1, true, true, 10}, out);
         return out;
       },
       "3b 09 00 03 61 2f 62 00 0a 68 69"},
      {"publish QoS 0 never carries DUP or an identifier",
       [] {
         std::string out;
         // DUP is passed as true and must be dropped: the header stays 30. With the bit it would
         // be 38, which the decoder rejects as "DUP set with QoS 0".
         EncodePublish(Publish{"t", "", 0, false, true, 0}, out);
         return out;
       },
       "30 03 00 01 74"},
      {"pubrel has flags 0010",
       [] {
         std::string out;
         // The identifier goes out high byte first, and the low four header bits must be 0010, or
         // the decoder refuses the packet.
         EncodeAck(Ack{PacketType::kPubrel, 0x1234}, out);
         return out;
       },
       "62 02 12 34"},
      {"subscribe",
       [] {
         std::string out;
         // 0x0c is 12 bytes: 2 for the identifier, 2 + 3 + 1 for "a/#" with its QoS and 2 + 1 + 1
         // for "+".
         EncodeSubscribe(Subscribe{1, {{"a/#", 2}, {"+", 0}}}, out);
         return out;
       },
       "82 0c 00 01 00 03 61 2f 23 02 00 01 2b 00"},
      {"unsubscribe",
       [] {
         std::string out;
         EncodeUnsubscribe(Unsubscribe{2, {"a"}}, out);
         return out;
       },
       "a2 05 00 02 00 01 61"},
      {"pingreq",
       [] {
         std::string out;
         EncodeEmpty(PacketType::kPingreq, out);
         return out;
       },
       "c0 00"},
      {"disconnect",
       [] {
         std::string out;
         EncodeEmpty(PacketType::kDisconnect, out);
         return out;
       },
       "e0 00"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToHex(c.encode()), c.hex) << c.name;
}

TEST(Codec, RemainingLengthBoundaries) {
  // The length is written in groups of 7 bits, lowest first, with the top bit set while more
  // follow. 127 fits in 7f, 128 becomes 80 01 and 16384 becomes 80 80 01, so the cases sit on both
  // sides of each step in size.
  const std::pair<std::size_t, std::string> cases[] = {
      {0, "30 00"},
      {127, "30 7f"},
      {128, "30 80 01"},
      {16'383, "30 ff 7f"},
      {16'384, "30 80 80 01"},
      {2'097'151, "30 ff ff 7f"},
      {2'097'152, "30 80 80 80 01"},
      {kMaxRemainingLength, "30 ff ff ff 7f"},
  };
  for (const auto& [length, hex] : cases) {
    std::string out;
    // Only the header is written, so even the largest length needs no body in memory.
    wire::PutFixedHeader(out, 0x30, length);
    EXPECT_EQ(ToHex(out), hex) << length;
    // One byte of the output is the packet type. The rest must agree with the size the helper
    // computes separately.
    EXPECT_EQ(out.size() - 1, wire::RemainingLengthSize(length)) << length;
  }
}

TEST(Codec, EveryPacketSurvivesEncodeFrameDecode) {
  // The encoders append, so the order of the calls below is the order in which the frames come
  // back and are checked.
  std::string stream;
  // The explicit length 3 keeps the NUL inside the password, where a plain literal would end after
  // "p". 65535 is the largest keep-alive that two bytes can hold.
  const Connect connect{"id",  "user", std::string("p\0w", 3), Will{"w/t", "bye", 2, false},
                        false, 65535};
  const Connack connack{false, 5};
  // One message for each QoS. The 300-byte payload makes a body of 2 + 5 + 2 + 300 = 309 bytes,
  // whose length takes two bytes (b5 02).
  const Publish publishes[] = {{"a", "", 0, false, false, 0},
                               {"a/b/c", std::string(300, 'x'), 1, false, true, 1},
                               {"ä/€", std::string("\0\1\2", 3), 2, true, false, 65535}};
  const Subscribe subscribe{7, {{"a/+/c", 1}, {"#", 2}}};
  const Suback suback{7, {1, kSubackFailure}};
  const Unsubscribe unsubscribe{8, {"a/+/c", "#"}};
  EncodeConnect(connect, stream);
  EncodeConnack(connack, stream);
  for (const auto& p : publishes) EncodePublish(p, stream);
  for (auto type : {PacketType::kPuback, PacketType::kPubrec, PacketType::kPubrel,
                    PacketType::kPubcomp, PacketType::kUnsuback}) {
    EncodeAck(Ack{type, 42}, stream);
  }
  EncodeSubscribe(subscribe, stream);
  EncodeSuback(suback, stream);
  EncodeUnsubscribe(unsubscribe, stream);
  EncodeEmpty(PacketType::kPingreq, stream);
  EncodeEmpty(PacketType::kPingresp, stream);
  EncodeEmpty(PacketType::kDisconnect, stream);

  // Byte by byte, so that every partial state of the framer is crossed.
  Framer framer(1 << 20);
  std::vector<Frame> frames;
  for (char c : stream) {
    // The view covers a loop variable that changes with the next byte, so the framer has to keep
    // its own copy of a packet begun.
    std::string_view one(&c, 1);
    auto next = framer.Next(one);
    ASSERT_TRUE(next.ok()) << next.error().Text();
    // A single byte can complete at most one packet, so one call per byte is enough. A packet
    // without a body is complete with its length byte.
    if (next->has_value()) frames.push_back(std::get<Frame>(**next));
  }
  // 1 CONNECT, 1 CONNACK, 3 PUBLISH, 5 acknowledgements, 3 subscription packets and 3 empty ones.
  // A wrong count must stop the test, as the indexing below relies on it.
  ASSERT_EQ(frames.size(), 16u);
  std::size_t i = 0;
  EXPECT_EQ(*DecodeConnect(frames[i].header, frames[i].body), connect);
  ++i;
  EXPECT_EQ(*DecodeConnack(frames[i].header, frames[i].body), connack);
  ++i;
  for (const auto& p : publishes) {
    EXPECT_EQ(*DecodePublish(frames[i].header, frames[i].body), p);
    ++i;
  }
  for (auto type : {PacketType::kPuback, PacketType::kPubrec, PacketType::kPubrel,
                    PacketType::kPubcomp, PacketType::kUnsuback}) {
    EXPECT_EQ(*DecodeAck(frames[i].header, frames[i].body), (Ack{type, 42}));
    ++i;
  }
  EXPECT_EQ(*DecodeSubscribe(frames[i].header, frames[i].body), subscribe);
  ++i;
  EXPECT_EQ(*DecodeSuback(frames[i].header, frames[i].body), suback);
  ++i;
  EXPECT_EQ(*DecodeUnsubscribe(frames[i].header, frames[i].body), unsubscribe);
  ++i;
  // Frames 13 to 15 remain: PINGREQ, PINGRESP and DISCONNECT.
  for (; i < frames.size(); ++i) EXPECT_TRUE(DecodeEmpty(frames[i].header, frames[i].body).ok());
}

TEST(Codec, RejectsMalformedPackets) {
  // Each packet breaks one rule. In 36 both QoS bits are set, giving 3. In "30 80 80 80 80 01" the
  // fourth length byte still announces another. "90 ff ff 07" declares 127 + 127 * 128 + 7 * 16384
  // = 131071 bytes and carries none, so it must be refused on its header alone, or the result
  // would be "incomplete".
  const std::pair<std::string, std::string> cases[] = {
      {"00 00", "malformed type 0 packet: reserved packet type"},
      {"f0 00", "malformed type 15 packet: reserved packet type"},
      {"60 02 00 01", "malformed PUBREL packet: reserved flags not 0010"},
      {"41 02 00 01", "malformed PUBACK packet: reserved flags not 0000"},
      {"36 05 00 01 61 00 01", "malformed PUBLISH packet: QoS 3"},
      {"38 03 00 01 61", "malformed PUBLISH packet: DUP set with QoS 0"},
      {"30 80 80 80 80 01", "malformed PUBLISH packet: remaining length longer than 4 bytes"},
      {"90 ff ff 07", "malformed SUBACK packet: body of 131071 bytes is too long"},
      {"20 03 00 00 00", "malformed CONNACK packet: longer than 2 bytes"},
      {"20 01 00", "malformed CONNACK packet: truncated"},
      {"20 02 02 00", "malformed CONNACK packet: reserved acknowledge flags set"},
      {"40 02 00 00", "malformed PUBACK packet: packet identifier 0"},
      {"50 03 00 01 00", "malformed PUBREC packet: longer than 2 bytes"},
      {"30 03 00 05 61", "malformed PUBLISH packet: string runs past the end of the packet"},
      {"30 02 00 00", "malformed PUBLISH packet: topic name is empty"},
      {"30 04 00 02 61 2b", "malformed PUBLISH packet: topic name contains a wildcard"},
      {"30 04 00 02 c0 80", "malformed PUBLISH packet: topic name is not valid UTF-8"},
      {"30 05 00 03 ed a0 80", "malformed PUBLISH packet: topic name is not valid UTF-8"},
      {"30 04 00 02 61 00", "malformed PUBLISH packet: topic name is not valid UTF-8"},
      {"32 05 00 01 61 00 00", "malformed PUBLISH packet: packet identifier 0"},
      {"32 04 00 01 61 00", "malformed PUBLISH packet: truncated"},
      {"90 03 00 01 03", "malformed SUBACK packet: invalid return code"},
      {"90 02 00 01", "malformed SUBACK packet: no return code"},
      {"d0 01 00", "malformed PINGRESP packet: has a body"},
      {"82 06 00 01 00 01 23 03", "malformed SUBSCRIBE packet: requested QoS above 2"},
      {"82 07 00 01 00 02 23 2f 00",
       "malformed SUBSCRIBE packet: topic filter has '#' before its last level"},
      {"a2 02 00 01", "malformed UNSUBSCRIBE packet: no topic filter"},
      {"10 0c 00 04 4d 51 54 54 03 02 00 00 00 00",
       "malformed CONNECT packet: unsupported protocol level 3"},
      {"10 0c 00 04 4d 51 54 54 04 40 00 00 00 00",
       "malformed CONNECT packet: password without user name"},
      {"10 0c 00 04 4d 51 54 54 04 03 00 00 00 00",
       "malformed CONNECT packet: reserved connect flag set"},
  };
  for (const auto& [hex, error] : cases) EXPECT_EQ(FirstError(Hex(hex)), error) << hex;
}

TEST(Codec, ConnackRefusalTexts) {
  EXPECT_EQ(ConnackRefusal(1).Text(), "unacceptable protocol version");
  EXPECT_EQ(ConnackRefusal(2).Text(), "identifier rejected");
  EXPECT_EQ(ConnackRefusal(3).Text(), "server Unavailable");
  EXPECT_EQ(ConnackRefusal(4).Text(), "bad user name or password");
  EXPECT_EQ(ConnackRefusal(5).Text(), "not Authorized");
  // A code without a text of its own keeps its number in the message.
  EXPECT_EQ(ConnackRefusal(9).Text(), "connection refused: code 9");
}

TEST(Codec, Utf8Rules) {
  // c0 af and e0 80 af both spell 2f, which fits in one byte, so the longer forms are refused. f4
  // 90 80 80 would be U+110000, the first value past the end of Unicode. The NUL is valid UTF-8 in
  // general but not in an MQTT string.
  const std::pair<std::string, bool> cases[] = {
      {"plain/ascii", true},
      {"\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80", true},  // ä € 😀
      {std::string("a\0b", 3), false},                 // U+0000
      {"\xc0\xaf", false},                             // overlong '/'
      {"\xe0\x80\xaf", false},                         // overlong
      {"\xed\xa0\x80", false},                         // surrogate D800
      {"\xf4\x90\x80\x80", false},                     // above U+10FFFF
      {"\x80", false},                                 // lone continuation
      {"\xe2\x82", false},                             // truncated
      {"\xff", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(wire::IsValidUtf8(text), valid) << ToHex(text);
}

TEST(Topic, FiltersAndMatching) {
  struct Case {
    std::string filter;
    std::string name;
    bool matches;
  };
  // "+" takes exactly one level, which may be empty: "/a" has the levels "" and "a", so "+/+"
  // matches. "#" also matches its parent level, hence "device". A wildcard in the first level must
  // not match a name starting with "$".
  const Case cases[] = {
      {"device/1/incoming", "device/1/incoming", true},
      {"device/1/incoming", "device/1/incoming/x", false},
      {"device/+/incoming", "device/abc/incoming", true},
      {"device/+/incoming", "device//incoming", true},
      {"device/#", "device", true},
      {"device/#", "device/a/b", true},
      {"#", "a/b", true},
      {"+", "a/b", false},
      {"+/+", "/a", true},
      {"a/+", "a", false},
      {"#", "$SYS/x", false},
      {"+/x", "$SYS/x", false},
      {"$SYS/#", "$SYS/x", true},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(ValidateTopicFilter(c.filter).ok()) << c.filter;
    EXPECT_EQ(TopicMatches(c.filter, c.name), c.matches) << c.filter << " ~ " << c.name;
  }
  // A wildcard must fill its whole level, which rules out "a#" and "a/b+", and "#" must be the
  // last one. "#/" fails because an empty level follows.
  for (std::string bad : {"", "a/#/b", "a#", "a/b+", "#/"}) {
    EXPECT_FALSE(ValidateTopicFilter(bad).ok()) << bad;
  }
  // 65536 bytes is one more than the two-byte length in front of a string can express.
  for (std::string bad :
       {std::string(), std::string("a/+"), std::string("#"), std::string(65536, 'a')}) {
    // Cutting the name keeps the failure message short for the 65536-byte case.
    EXPECT_FALSE(ValidateTopicName(bad).ok()) << bad.substr(0, 10);
  }
}

TEST(Framer, HoldsPayloadsUpToTheLimitAndReadsPastLargerOnes) {
  const std::size_t limit = 100;
  std::string stream;
  EncodePublish(Publish{"t", std::string(limit, 'a'), 1, false, false, 1}, stream);
  // Over the limit, QoS 2, with the large payload, then a small packet right behind it.
  EncodePublish(Publish{"big/topic", std::string(limit + 1, 'b'), 2, true, true, 2}, stream);
  // This packet is found only if the framer skips exactly the payload in front of it.
  EncodeEmpty(PacketType::kPingresp, stream);
  // A long topic pushes the body over the limit, but the payload alone is within it.
  EncodePublish(Publish{std::string(150, 't'), std::string(limit, 'c'), 0, false, false, 0},
                stream);
  EncodePublish(Publish{"q0", std::string(5000, 'd'), 0, false, false, 0}, stream);

  // The result must not depend on how the stream is cut: single bytes, pieces that straddle packet
  // borders, and everything at once.
  for (std::size_t chunk : {std::size_t(1), std::size_t(7), stream.size()}) {
    Framer framer(limit);
    std::vector<Framed> frames;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
      std::string_view piece = std::string_view(stream).substr(at, chunk);
      // One piece can hold several packets, so Next() is called until it has used all of it.
      while (!piece.empty()) {
        auto next = framer.Next(piece);
        ASSERT_TRUE(next.ok()) << next.error().Text();
        if (next->has_value()) frames.push_back(std::move(**next));
      }
    }
    ASSERT_EQ(frames.size(), 5u) << chunk;
    EXPECT_EQ(DecodePublish(std::get<Frame>(frames[0]).header, std::get<Frame>(frames[0]).body)
                  ->payload.size(),
              limit);
    const auto& big = std::get<OversizePublish>(frames[1]);
    EXPECT_EQ(big.topic, "big/topic");
    EXPECT_EQ(big.packet_id, 2);
    EXPECT_EQ(big.payload_size, limit + 1);
    // 30 plus DUP (8), QoS 2 (4) and retain (1): the flags survive although the payload was
    // dropped.
    EXPECT_EQ(big.header, 0x3d);
    EXPECT_EQ(TypeOf(std::get<Frame>(frames[2]).header), PacketType::kPingresp);
    // Its body is 2 + 150 + 100 = 252 bytes, yet it is held, since the limit of 100 counts the
    // payload alone.
    EXPECT_TRUE(std::holds_alternative<Frame>(frames[3]));
    const auto& q0 = std::get<OversizePublish>(frames[4]);
    // QoS 0 carries no identifier, which is reported as 0.
    EXPECT_EQ(q0.packet_id, 0);
    EXPECT_EQ(q0.payload_size, 5000u);
  }
}

TEST(Framer, PassesOverAHugeDeclaredPublishWithoutHoldingIt) {
  // 256 MiB declared; only the head is held, the payload streams past in chunks.
  std::string head = Hex("32 ff ff ff 7f 00 01 74 00 09");
  Framer framer(1024);
  std::string_view in = head;
  auto next = framer.Next(in);
  ASSERT_TRUE(next.ok());
  EXPECT_FALSE(next->has_value());
  const std::string chunk(1 << 20, 'x');
  // The 5 bytes are already in the head: 2 of topic length, 1 of topic and 2 of identifier.
  std::size_t left = kMaxRemainingLength - 5;
  while (left > 0) {
    // The last piece is shorter: 255 full chunks leave 1048570 bytes. Feeding more would start
    // another packet.
    std::string_view piece = std::string_view(chunk).substr(0, std::min(left, chunk.size()));
    left -= piece.size();
    next = framer.Next(piece);
    ASSERT_TRUE(next.ok());
    if (left > 0) {
      // The oversize message may be reported only with the last byte of its payload.
      ASSERT_FALSE(next->has_value());
    }
  }
  ASSERT_TRUE(next->has_value());
  EXPECT_EQ(std::get<OversizePublish>(**next).payload_size, kMaxRemainingLength - 5);
}

TEST(Framer, RejectsATopicLongerThanThePacket) {
  // The 10-byte body exceeds the limit of 4, so the framer reads the topic length itself: 0x20 is
  // 32, but only 8 bytes follow it.
  Framer framer(4);
  std::string bytes = Hex("30 0a 00 20 61 61 61 61 61 61 61 61");
  std::string_view in = bytes;
  auto next = framer.Next(in);
  ASSERT_FALSE(next.ok());
  EXPECT_EQ(next.error().Text(), "malformed PUBLISH packet: topic runs past the end of the packet");
}

}  // namespace
}  // namespace valdry::net::mqtt
