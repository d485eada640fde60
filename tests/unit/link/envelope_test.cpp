/*
 * Pins the text form of an envelope in both directions: which JSON DecodeEnvelope accepts or
 * refuses, and the exact bytes EncodeEnvelope writes. The decode tests loop over inputs, with
 * SCOPED_TRACE naming the one that failed. The encode tests compare whole strings, so a change in
 * member order or spacing fails them.
 */
#include "link/envelope.h"

#include <string>

#include <gtest/gtest.h>

namespace valdry::link {
namespace {

TEST(PayloadTest, DecodesMessages) {
  struct Case {
    std::string json;
    std::string action;
    Json payload;
  };
  const Case cases[] = {
      {R"({"action":"Print","payload":{"url":"u","copies":2}})", "Print",
       Json{{"url", "u"}, {"copies", 2}}},
      {R"({"action":"Notify"})", "Notify", Json::object()},  // payload missing
      {R"({"action":"Notify","payload":null})", "Notify", Json::object()},
      {R"({"ACTION":"x","Payload":{"a":1}})", "x", Json{{"a", 1}}},          // letter case ignored
      {R"({"Action":"folded","action":"exact"})", "exact", Json::object()},  // exact wins
      {R"({"action":null,"other":[1,2]})", "", Json::object()},
      {R"({})", "", Json::object()},
      {R"(null)", "", Json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto decoded = DecodeEnvelope(c.json);
    // ASSERT, because the lines below dereference the result, which holds no envelope after an
    // error. It leaves the whole test, so later cases do not run.
    ASSERT_TRUE(decoded.ok()) << decoded.error().Text();
    EXPECT_EQ(decoded->action, c.action);
    EXPECT_EQ(decoded->payload, c.payload);
  }
}

// Unlike null, a number or boolean as action, or an array or string as payload, is an error and
// not replaced by a default.
TEST(PayloadTest, RefusesWrongKindsAndOversizedMessages) {
  for (const std::string json :
       {R"({"action": 5})", R"({"action":"a","payload":[1]})", R"({"action":"a","payload":"x"})",
        R"({"Action":true})", R"([1,2])", R"("text")", "", "{", "garbage", R"({"a":1} trailing)"}) {
    SCOPED_TRACE(json);
    EXPECT_FALSE(DecodeEnvelope(json).ok());
  }
  // The content alone fills the limit, and the 39 bytes of JSON around it push the message over.
  // The text is well formed, so only its size can get it refused.
  const std::string big =
      R"({"action":"a","payload":{"content":")" + std::string(kMaxEnvelopeBytes, 'x') + "\"}}";
  auto refused = DecodeEnvelope(big);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "payload larger than 8388608 bytes");
}

TEST(PayloadTest, EncodesActionFirstAndPayloadMembersSorted) {
  // Nested members are out of order too, os before computer_name, to show that sorting reaches
  // inner objects.
  Envelope payload{"company_device.RefreshDevice",
                   Json{{"printers", Json::array()},
                        {"device_type", 10},
                        {"app_name", "valdry"},
                        {"device_system", Json{{"os", "linux"}, {"computer_name", "pc"}}}}};
  auto text = EncodeEnvelope(payload);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({"action":"company_device.RefreshDevice","payload":{"app_name":"valdry",)"
                   R"("device_system":{"computer_name":"pc","os":"linux"},"device_type":10,)"
                   R"("printers":[]}})");
}

TEST(PayloadTest, EncodesTextThatIsNotUtf8WithReplacementCharacters) {
  // A printer name in a Windows code page ("Büro" in cp1252) must not stop the refresh.
  Envelope refresh{"company_device.RefreshDevice",
                   Json{{"printers", {"B\xFCro", "Laser"}}, {"app_name", "valdry\xC3"}}};
  // 0xFC cannot start a UTF-8 sequence and 0xC3 lacks its second byte; each becomes one U+FFFD,
  // the bytes EF BF BD.
  auto text = EncodeEnvelope(refresh);
  ASSERT_TRUE(text.ok()) << text.error().Text();
  EXPECT_EQ(*text,
            "{\"action\":\"company_device.RefreshDevice\",\"payload\":{\"app_name\":"
            "\"valdry\xEF\xBF\xBD\",\"printers\":[\"B\xEF\xBF\xBDro\",\"Laser\"]}}");
  // The action name is written the same way.
  EXPECT_EQ(*EncodeEnvelope(Envelope{"a\xFF", Json::object()}),
            "{\"action\":\"a\xEF\xBF\xBD\",\"payload\":{}}");
}

}  // namespace
}  // namespace valdry::link
