// The protocol core, fed with raw bytes, transport events and clock ticks.
#include <gtest/gtest.h>

#include <set>

#include "net/mqtt/protocol.h"
#include "protocol_harness.h"
#include "test_bytes.h"

namespace valdry::net::mqtt {
namespace {

using test::AckBytes;
using test::ConnackBytes;
using test::Harness;
using test::PublishBytes;
using test::TestOptions;
using V = std::vector<std::string>;
using namespace std::chrono_literals;

// ---- connecting ------------------------------------------------------------------------

TEST(ProtocolConnect, SendsConnectAndCompletesOnConnack) {
  Harness h;
  const auto op = h.Connect();
  EXPECT_EQ(h.Events(), V{"dial"});
  EXPECT_TRUE(h.protocol.IsActive());
  h.Dialed();
  EXPECT_EQ(h.Written(), V{"CONNECT id=dev clean=0 keepalive=15 user=user password=secret"});
  EXPECT_EQ(h.Outcome(op), "pending");
  h.Feed(ConnackBytes(true));
  EXPECT_EQ(h.Outcome(op), "ok");
  EXPECT_EQ(h.Events(), V{"connected 1 session present"});
  EXPECT_TRUE(h.protocol.IsConnected());
}

TEST(ProtocolConnect, RefusalsGiveTheirTextsAndStopWithoutRetry) {
  const struct {
    std::uint8_t code;
    std::string text;
    std::string_view kind;
  } cases[] = {
      {1, "unacceptable protocol version", kErrRefusedProtocolVersion},
      {2, "identifier rejected", kErrRefusedIdentifier},
      {3, "server Unavailable", kErrRefusedServerUnavailable},
      {4, "bad user name or password", kErrRefusedBadCredentials},
      {5, "not Authorized", kErrRefusedNotAuthorized},
      {6, "connection refused: code 6", kErrRefusedOther},
  };
  for (const auto& [code, text, kind] : cases) {
    Harness h;
    const auto op = h.Connect();
    h.Dialed();
    h.Feed(ConnackBytes(false, code));
    EXPECT_EQ(h.Outcome(op), text);
    EXPECT_TRUE(h.completed.at(op).error().Is(kind)) << text;
    EXPECT_FALSE(h.protocol.IsActive()) << text;
    EXPECT_EQ(h.Events(), (V{"dial", "close", "connect failed: " + text}));
    EXPECT_EQ(h.protocol.NextDeadline(), std::nullopt);
  }
}

TEST(ProtocolConnect, RetriesAFailedFirstConnectAtAFixedInterval) {
  auto opts = TestOptions();
  opts.connect_retry = true;
  Harness h(opts);
  const auto op = h.Connect();
  h.Dialed();
  h.Feed(ConnackBytes(false, 5));
  EXPECT_EQ(h.Events(), (V{"dial", "close", "connect failed: not Authorized, retry in 5000ms"}));
  EXPECT_TRUE(h.protocol.IsActive());
  h.Advance(4999ms);
  EXPECT_EQ(h.Events(), V{});
  h.Advance(1ms);
  EXPECT_EQ(h.Events(), V{"dial"});
  h.Fail("dial tcp: connection refused");
  EXPECT_EQ(h.Events(),
            (V{"close", "connect failed: dial tcp: connection refused, retry in 5000ms"}));
  h.Advance(5s);
  h.Dialed();
  h.Feed(ConnackBytes(false));
  EXPECT_EQ(h.Outcome(op), "ok");
}

TEST(ProtocolConnect, ConnectTimeoutCoversDialAndHandshake) {
  Harness h;
  const auto op = h.Connect();
  h.Advance(20s);
  h.Dialed();  // TCP took 20 s; the handshake has the 10 s left
  h.Advance(9999ms);
  EXPECT_EQ(h.Outcome(op), "pending");
  h.Advance(1ms);
  EXPECT_EQ(h.Outcome(op), "connect timed out");
  EXPECT_FALSE(h.protocol.IsActive());
}

TEST(ProtocolConnect, EachBrokerNodeHasItsOwnConnectTimeout) {
  Harness h;
  const auto op = h.Connect();
  h.protocol.OnDialling(h.now);  // the first node: the stream limits its TCP connect itself
  h.Advance(45s);
  EXPECT_EQ(h.Outcome(op), "pending");
  h.protocol.OnDialling(h.now);  // the stream gave up on it and tries the next node
  h.Advance(5s);
  h.protocol.OnReached(h.now);  // TCP up after 5 s: TLS and MQTT have the 25 s left
  h.Advance(10s);
  h.Dialed();
  h.Advance(14999ms);
  EXPECT_EQ(h.Outcome(op), "pending");
  h.Advance(1ms);
  EXPECT_EQ(h.Outcome(op), "connect timed out");
}

TEST(ProtocolConnect, DisconnectAbandonsAnAttempt) {
  auto opts = TestOptions();
  opts.connect_retry = true;
  Harness h(opts);
  const auto connect = h.Connect();
  h.Dialed();
  const auto disconnect = h.Disconnect(0ms);
  EXPECT_EQ(h.Outcome(connect), "connect canceled");
  EXPECT_EQ(h.Outcome(disconnect), "ok");
  EXPECT_FALSE(h.protocol.IsActive());
  EXPECT_EQ(h.protocol.NextDeadline(), std::nullopt);
  // A late CONNACK of the abandoned attempt changes nothing.
  h.Feed(ConnackBytes(false));
  EXPECT_FALSE(h.protocol.IsActive());
}

TEST(ProtocolConnect, PacketBeforeConnackFailsTheAttempt) {
  Harness h;
  const auto op = h.Connect();
  h.Dialed();
  h.Feed(PublishBytes("t", "x", 0, 0));
  EXPECT_EQ(h.Outcome(op), "broker sent PUBLISH before CONNACK");
}

TEST(ProtocolConnect, MalformedConnackFailsTheAttemptWithAClearError) {
  Harness h;
  const auto op = h.Connect();
  h.Dialed();
  h.Feed(test::Hex("20 03 00 00 00"));
  EXPECT_EQ(h.Outcome(op), "malformed CONNACK packet: longer than 2 bytes");
}

// ---- staying connected -----------------------------------------------------------------

TEST(ProtocolKeepAlive, PingsWhenIdleAndDropsWithoutAnAnswer) {
  Harness h;
  h.Establish();
  h.Advance(14999ms);
  EXPECT_EQ(h.Written(), V{});
  h.Advance(1ms);
  EXPECT_EQ(h.Written(), V{"PINGREQ"});
  h.Advance(2s);
  h.Feed(test::Hex("d0 00"));  // PINGRESP
  // The next one is due 15 s after the PINGREQ: the client must send within the interval
  // however much it receives.
  h.Advance(12999ms);
  EXPECT_EQ(h.Written(), V{});
  h.Advance(1ms);
  EXPECT_EQ(h.Written(), V{"PINGREQ"});
  h.Advance(4999ms);
  EXPECT_EQ(h.Events(), V{});
  h.Advance(1ms);
  EXPECT_EQ(h.Events(), (V{"close", "lost: ping response timed out, reconnect in 1000ms"}));
  EXPECT_TRUE(h.protocol.IsActive());
}

TEST(ProtocolKeepAlive, PingsWhenOnlyReceivingAndAHandlerBlocks) {
  // Messages keep coming in while one handler runs for a long time: the client still sends
  // within every keep-alive interval, and its connection stays up.
  Harness h;
  h.Establish();
  h.Feed(PublishBytes("jobs", "print", 2, 1));
  auto running = h.Delivered();
  for (int second = 1; second <= 40; ++second) {
    h.Advance(1s);
    h.Feed(PublishBytes("jobs", "x", 0, 0));
    for (const auto& packet : h.Written()) {
      EXPECT_EQ(packet, "PINGREQ");
      h.Feed(test::Hex("d0 00"));
    }
  }
  EXPECT_EQ(h.Events(), V{});
  h.Handled(running.at(0));
  EXPECT_EQ(h.Written(), V{"PUBREC 1"});
}

TEST(ProtocolKeepAlive, WriteThatDoesNotFinishBreaksTheConnection) {
  Harness h;
  h.Establish();
  h.protocol.OnWriteStarted(h.now);
  h.Advance(9s);
  h.protocol.OnWriteFinished(h.now);
  h.protocol.OnWriteStarted(h.now);
  h.Advance(9999ms);
  EXPECT_EQ(h.Events(), V{});
  h.Advance(1ms);
  EXPECT_EQ(h.Events(), (V{"close", "lost: write timed out, reconnect in 1000ms"}));
}

TEST(ProtocolReconnect, BackoffGrowsToTheCapAndResetsOnlyAfterALastingConnection) {
  Harness h;
  h.Establish();
  h.Fail("connection reset");
  EXPECT_EQ(h.Events(), (V{"close", "lost: connection reset, reconnect in 1000ms"}));
  std::vector<std::chrono::seconds::rep> waits;
  for (int attempt = 0; attempt < 7; ++attempt) {
    const auto before = h.now;
    h.Advance(*h.protocol.NextDeadline() - h.now);
    EXPECT_EQ(h.Events(), V{"dial"});
    waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(h.now - before).count());
    h.Fail("connection refused");
    h.Events();
    EXPECT_TRUE(h.protocol.IsActive());
  }
  EXPECT_EQ(waits, (std::vector<std::chrono::seconds::rep>{1, 2, 4, 8, 16, 30, 30}));
  h.Advance(30s);
  h.Dialed();
  h.Feed(ConnackBytes(true));
  EXPECT_EQ(h.Events(), (V{"dial", "connected 2 session present"}));
  h.Fail("connection reset");  // at once: no reset
  EXPECT_EQ(h.Events(), (V{"close", "lost: connection reset, reconnect in 30000ms"}));
  h.Advance(30s);
  h.Dialed();
  h.Feed(ConnackBytes(true));
  h.Advance(15s);
  h.Fail("connection reset");
  EXPECT_EQ(h.Events(), (V{"dial", "connected 3 session present", "close",
                           "lost: connection reset, reconnect in 1000ms"}));
}

TEST(ProtocolReconnect, ConnectionsDroppedSoonAfterTheConnackKeepTheDelayGrowing) {
  // A broker that accepts every connection and drops it a moment later (at the
  // subscription, say) is not met with a reconnect every second.
  Harness h;
  h.Establish();
  V losses;
  for (int i = 0; i < 7; ++i) {
    h.Advance(14999ms);
    h.Fail("connection closed by broker");
    for (const auto& event : h.Events()) {
      if (event.starts_with("lost")) losses.push_back(event.substr(event.rfind(' ') + 1));
    }
    h.Advance(*h.protocol.NextDeadline() - h.now);
    h.Dialed();
    h.Feed(ConnackBytes(true));
    h.Events();
  }
  EXPECT_EQ(losses, (V{"1000ms", "2000ms", "4000ms", "8000ms", "16000ms", "30000ms", "30000ms"}));
}

TEST(ProtocolReconnect, AConnectionLastsOnceUpForOneKeepAliveInterval) {
  const struct {
    std::chrono::seconds keep_alive;
    Clock::duration up_for;
    std::string next_wait;
  } cases[] = {
      {15s, 14999ms, "2000ms"},
      {15s, 15s, "1000ms"},
      {0s, 29999ms, "2000ms"},  // keep-alive off: the longest reconnect delay instead
      {0s, 30s, "1000ms"},
  };
  for (const auto& [keep_alive, up_for, next_wait] : cases) {
    auto opts = TestOptions();
    opts.keep_alive = keep_alive;
    Harness h(opts);
    h.Establish();
    h.Fail("connection reset");  // at once: the delay doubles
    h.Advance(1s);
    h.Dialed();
    h.Feed(ConnackBytes(true));
    h.Events();
    h.Advance(up_for);
    h.Feed(test::Hex("d0 00"));  // answers a PINGREQ sent meanwhile
    h.Fail("connection reset");
    EXPECT_EQ(h.Events(), (V{"close", "lost: connection reset, reconnect in " + next_wait}))
        << keep_alive.count() << "s keep-alive";
  }
}

TEST(ProtocolReconnect, EachWaitIsHalfTheDelayPlusARandomShareOfTheOtherHalf) {
  auto opts = TestOptions();
  opts.connect_retry = true;
  const std::vector<double> fractions{0.0, 0.5, 1.0, 0.25, 0.0};
  std::size_t drawn = 0;
  opts.random_fraction = [&] { return fractions.at(drawn++); };
  Harness h(opts);
  h.Connect();
  h.Fail("dial tcp: connection refused");
  // The retry of a failed first connect keeps its fixed interval, without jitter.
  EXPECT_EQ(h.Events(),
            (V{"dial", "close", "connect failed: dial tcp: connection refused, retry in 5000ms"}));
  h.Advance(5s);
  h.Dialed();
  h.Feed(ConnackBytes(false));
  h.Events();
  EXPECT_EQ(drawn, 0u);

  h.Fail("connection reset");
  V waits;
  for (int attempt = 0; attempt < 5; ++attempt) {
    for (const auto& event : h.Events()) {
      if (event.ends_with("ms")) waits.push_back(event.substr(event.rfind(' ') + 1));
    }
    const auto wait = *h.protocol.NextDeadline() - h.now;
    h.Advance(wait - 1ms);
    EXPECT_EQ(h.Events(), V{});
    h.Advance(1ms);
    EXPECT_EQ(h.Events(), V{"dial"});
    if (attempt < 4) h.Fail("dial tcp: connection refused");
  }
  // Delays 1, 2, 4, 8 and 16 s, each drawn from its upper half.
  EXPECT_EQ(waits, (V{"500ms", "1500ms", "4000ms", "5000ms", "8000ms"}));
}

TEST(ProtocolReconnect, StopsAfterALossWithoutAutoReconnect) {
  auto opts = TestOptions();
  opts.auto_reconnect = false;
  Harness h(opts);
  h.Establish();
  const auto pub = h.Publish("t", "x", 1);
  h.Fail("connection reset");
  EXPECT_EQ(h.Events(), (V{"close", "lost: connection reset"}));
  EXPECT_FALSE(h.protocol.IsActive());
  EXPECT_EQ(h.Outcome(pub), "connection lost: connection reset");
}

TEST(ProtocolReconnect, MalformedPacketClosesTheConnection) {
  Harness h;
  h.Establish();
  h.Feed(test::Hex("40 03 00 01 00"));
  EXPECT_EQ(
      h.Events(),
      (V{"close", "lost: malformed PUBACK packet: longer than 2 bytes, reconnect in 1000ms"}));
}

// ---- inbound messages ------------------------------------------------------------------

TEST(ProtocolInbound, AcknowledgesOnlyAfterTheHandlerReturned) {
  Harness h;
  h.Establish();
  h.Feed(PublishBytes("a", "one", 1, 1) + PublishBytes("a", "two", 2, 2) +
         PublishBytes("a", "three", 0, 0));
  auto got = h.Delivered();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].message.payload, "one");
  EXPECT_EQ(got[1].message.payload, "two");
  EXPECT_EQ(got[2].message.payload, "three");
  EXPECT_EQ(h.Written(), V{});
  h.Handled(got[0]);
  EXPECT_EQ(h.Written(), V{"PUBACK 1"});
  h.Handled(got[1]);
  EXPECT_EQ(h.Written(), V{"PUBREC 2"});
  h.Feed(AckBytes(PacketType::kPubrel, 2));
  EXPECT_EQ(h.Written(), V{"PUBCOMP 2"});
  h.Handled(got[2]);
  EXPECT_EQ(h.Written(), V{});
}

// The device link recognises a redelivery by the DUP flag and the identifier, so both must
// reach the handler as the broker sent them.
TEST(ProtocolInbound, HandlerSeesTheDupFlagAndTheIdentifier) {
  struct Case {
    std::uint8_t qos;
    std::uint16_t id;
    bool dup;
  };
  for (const Case c : {Case{0, 0, false}, Case{1, 5, false}, Case{1, 6, true}, Case{2, 9, false},
                       Case{2, 65535, true}}) {
    Harness h;
    h.Establish();
    h.Feed(PublishBytes("a", "job", c.qos, c.id, c.dup));
    auto got = h.Delivered();
    ASSERT_EQ(got.size(), 1u) << int(c.qos) << " " << c.id;
    EXPECT_EQ(got[0].message.packet_id, c.id) << int(c.qos);
    EXPECT_EQ(got[0].message.duplicate, c.dup) << int(c.qos) << " " << c.id;
    EXPECT_EQ(got[0].message.qos, c.qos);
  }
}

TEST(ProtocolInbound, DuplicateWhileInDeliveryIsNotDeliveredAgain) {
  Harness h;
  h.Establish();
  h.Feed(PublishBytes("a", "job", 2, 7));
  auto first = h.Delivered();
  h.Feed(PublishBytes("a", "job", 2, 7, true));
  EXPECT_TRUE(h.Delivered().empty());
  EXPECT_EQ(h.Written(), V{});
  h.Handled(first.at(0));
  EXPECT_EQ(h.Written(), V{"PUBREC 7"});
  // Sent again before our PUBREC reached the broker: answered, not delivered.
  h.Feed(PublishBytes("a", "job", 2, 7, true));
  EXPECT_TRUE(h.Delivered().empty());
  EXPECT_EQ(h.Written(), V{"PUBREC 7"});
  h.Feed(AckBytes(PacketType::kPubrel, 7));
  EXPECT_EQ(h.Written(), V{"PUBCOMP 7"});
  // Released: the identifier is free for a new message.
  h.Feed(PublishBytes("a", "next", 2, 7));
  EXPECT_EQ(h.Delivered().size(), 1u);
}

TEST(ProtocolInbound, AcknowledgementGoesOutOnTheConnectionCurrentWhenHandlingEnds) {
  for (std::uint8_t qos : {std::uint8_t{1}, std::uint8_t{2}}) {
    Harness h;
    h.Establish();
    h.Feed(PublishBytes("a", "job", qos, 3));
    auto running = h.Delivered();
    h.Fail("connection reset");
    h.Advance(1s);
    h.Dialed();
    h.Feed(ConnackBytes(true));
    h.Feed(PublishBytes("a", "job", qos, 3, true));  // the broker's resend
    EXPECT_TRUE(h.Delivered().empty()) << int(qos);
    h.Written();
    h.Handled(running.at(0));
    EXPECT_EQ(h.Written(), V{qos == 1 ? "PUBACK 3" : "PUBREC 3"});
  }
}

TEST(ProtocolInbound, HandledWhileDisconnectedIsAcknowledgedAfterTheReconnect) {
  Harness h;
  h.Establish();
  h.Feed(PublishBytes("a", "one", 1, 4) + PublishBytes("a", "two", 2, 5));
  auto running = h.Delivered();
  h.Fail("connection reset");
  h.Handled(running[1]);
  h.Handled(running[0]);
  EXPECT_EQ(h.Written(), V{});
  h.Advance(1s);
  h.Dialed();
  h.Written();
  h.Feed(ConnackBytes(true));
  // In order of arrival, not of the end of handling.
  EXPECT_EQ(h.Written(), (V{"PUBACK 4", "PUBREC 5"}));
  // The broker's resends, already in flight, are answered without a second delivery.
  h.Feed(PublishBytes("a", "one", 1, 4, true) + PublishBytes("a", "two", 2, 5, true));
  EXPECT_TRUE(h.Delivered().empty());
  EXPECT_EQ(h.Written(), (V{"PUBACK 4", "PUBREC 5"}));
  // A new message with a freed identifier is delivered.
  h.Feed(PublishBytes("a", "three", 1, 4));
  EXPECT_EQ(h.Delivered().size(), 1u);
}

// With confirmation asked for, a PUBACK (QoS 1) or PUBCOMP (QoS 2) is followed by a PINGREQ
// whose PINGRESP proves the broker read it; those sent while a ping is out wait for the next
// one; a connection that ends confirms nothing it had not yet.
TEST(ProtocolInbound, AcknowledgementsAreConfirmedOnlyOnceTheBrokerProvablyHasThem) {
  auto opts = TestOptions();
  opts.on_acknowledgements_confirmed = [](const std::vector<std::uint16_t>&, bool) {};
  Harness h(opts);
  h.Establish(true);
  h.Feed(PublishBytes("a", "one", 1, 1) + PublishBytes("a", "two", 1, 2) +
         PublishBytes("a", "three", 1, 3) + PublishBytes("a", "four", 2, 4));
  auto got = h.Delivered();
  h.Handled(got[0]);
  EXPECT_EQ(h.Written(), (V{"PUBACK 1", "PINGREQ"}));
  h.Handled(got[1]);
  h.Handled(got[2]);
  EXPECT_EQ(h.Written(), (V{"PUBACK 2", "PUBACK 3"}));
  h.Feed(test::Hex("d0 00"));  // PINGRESP
  EXPECT_EQ(h.Events(), V{"confirmed 1"});
  EXPECT_EQ(h.Written(), V{"PINGREQ"});
  h.Feed(test::Hex("d0 00"));
  EXPECT_EQ(h.Events(), V{"confirmed 2 3"});
  EXPECT_EQ(h.Written(), V{});
  h.Handled(got[3]);
  EXPECT_EQ(h.Written(), V{"PUBREC 4"});
  EXPECT_EQ(h.Events(), V{});
  // The broker's PUBREL does not settle it yet: it may still send the PUBLISH again until it
  // has read our PUBCOMP.
  h.Feed(AckBytes(PacketType::kPubrel, 4));
  EXPECT_EQ(h.Written(), (V{"PUBCOMP 4", "PINGREQ"}));
  EXPECT_EQ(h.Events(), V{});
  h.Feed(test::Hex("d0 00"));
  EXPECT_EQ(h.Events(), V{"confirmed 4"});

  // Lost before the PINGRESP: unconfirmed, and the next connection's ping does not count.
  h.Feed(PublishBytes("a", "five", 1, 5));
  h.Handled(h.Delivered().at(0));
  EXPECT_EQ(h.Written(), (V{"PUBACK 5", "PINGREQ"}));
  h.Fail("connection reset");
  h.Advance(1s);
  h.Dialed();
  h.Feed(ConnackBytes(true));
  h.Feed(test::Hex("d0 00"));
  EXPECT_EQ(h.Events(), (V{"close", "lost: connection reset, reconnect in 1000ms", "dial",
                           "connected 2 session present"}));

  // A PUBREL from before a restart, and a broker that lost the session, confirm too.
  h.Feed(AckBytes(PacketType::kPubrel, 9));
  h.Feed(test::Hex("d0 00"));
  EXPECT_EQ(h.Events(), V{"confirmed 9"});
  h.Fail("connection reset");
  h.Advance(2s);
  h.Dialed();
  h.Feed(ConnackBytes(false));
  EXPECT_EQ(h.Events(), (V{"close", "lost: connection reset, reconnect in 2000ms", "dial",
                           "confirmed all", "connected 3"}));
}

// Without it, nothing changes on the wire: no extra PINGREQ, no confirmations.
TEST(ProtocolInbound, WithoutConfirmationAPubackIsNotFollowedByAPing) {
  Harness h;
  h.Establish();
  h.Feed(PublishBytes("a", "one", 1, 1));
  h.Handled(h.Delivered().at(0));
  EXPECT_EQ(h.Written(), V{"PUBACK 1"});
  h.Feed(AckBytes(PacketType::kPubrel, 2));
  EXPECT_EQ(h.Written(), V{"PUBCOMP 2"});
  EXPECT_EQ(h.Events(), V{});
}

// A burst of handled QoS 2 messages: at most kMaxAwaitingRelease PUBRECs are out, the rest go
// in arrival order as releases come, also across a reconnect and while closing.
TEST(ProtocolInbound, PubrecsBeyondTheReleaseWindowWaitForReleasesInOrder) {
  constexpr auto kWindow = static_cast<std::uint16_t>(kMaxAwaitingRelease);
  const auto pubrecs = [](std::uint16_t from, std::uint16_t to) {
    V out;
    for (auto id = from; id <= to; ++id) out.push_back(fmt::format("PUBREC {}", id));
    return out;
  };
  Harness h;
  h.Establish();
  std::string burst;
  for (std::uint16_t id = 1; id <= kWindow + 3; ++id) burst += PublishBytes("a", "m", 2, id);
  h.Feed(burst);
  auto got = h.Delivered();
  ASSERT_EQ(got.size(), kWindow + 3u);
  for (const auto& delivery : got) h.Handled(delivery);
  EXPECT_EQ(h.Written(), pubrecs(1, kWindow));

  h.Feed(AckBytes(PacketType::kPubrel, 2));
  EXPECT_EQ(h.Written(), (V{"PUBCOMP 2", fmt::format("PUBREC {}", kWindow + 1)}));
  // The broker sends a held one again: it waits for its turn, it is not delivered twice.
  h.Feed(PublishBytes("a", "m", 2, kWindow + 3, true));
  EXPECT_TRUE(h.Delivered().empty());
  EXPECT_EQ(h.Written(), V{});

  // After a reconnect the broker releases the acknowledged ones again; the held ones follow.
  h.Fail("connection reset");
  h.Advance(1s);
  h.Dialed();
  h.Written();
  h.Feed(ConnackBytes(true));
  EXPECT_EQ(h.Written(), V{});
  h.Feed(AckBytes(PacketType::kPubrel, 1) + AckBytes(PacketType::kPubrel, 3));
  EXPECT_EQ(h.Written(), (V{"PUBCOMP 1", fmt::format("PUBREC {}", kWindow + 2), "PUBCOMP 3",
                            fmt::format("PUBREC {}", kWindow + 3)}));

  // Closing waits for the exchanges still open.
  const auto op = h.Disconnect(1s);
  std::string releases;
  for (std::uint16_t id = 4; id <= kWindow + 3; ++id) {
    releases += AckBytes(PacketType::kPubrel, id);
  }
  h.Feed(releases.substr(0, releases.size() - 4));
  EXPECT_EQ(h.Outcome(op), "pending");
  h.Feed(releases.substr(releases.size() - 4));
  EXPECT_EQ(h.Outcome(op), "ok");
}

TEST(ProtocolInbound, NothingIsAcknowledgedWhenTheBrokerLostTheSession) {
  Harness h;
  h.Establish();
  h.Feed(PublishBytes("a", "one", 1, 4) + PublishBytes("a", "two", 2, 5));
  auto running = h.Delivered();
  h.Handled(running[1]);
  h.Written();
  h.Fail("connection reset");
  h.Advance(1s);
  h.Dialed();
  h.Feed(ConnackBytes(false));
  h.Written();
  // The broker reuses identifier 4 for a new message, delivered although the old one runs.
  h.Feed(PublishBytes("a", "new", 1, 4));
  auto fresh = h.Delivered();
  ASSERT_EQ(fresh.size(), 1u);
  h.Handled(running[0]);
  EXPECT_EQ(h.Written(), V{});
  h.Handled(fresh[0]);
  EXPECT_EQ(h.Written(), V{"PUBACK 4"});
}

TEST(ProtocolInbound, NoHandlerMeansNoAcknowledgement) {
  Harness h;
  h.Establish();
  h.Feed(PublishBytes("other", "x", 1, 1) + PublishBytes("other", "y", 2, 2));
  for (const auto& d : h.Delivered()) h.Handled(d, false);
  EXPECT_EQ(h.Written(), V{});
  // A later copy (next connection) is a new delivery.
  h.Fail("connection reset");
  h.Advance(1s);
  h.Dialed();
  h.Feed(ConnackBytes(true));
  h.Feed(PublishBytes("other", "x", 1, 1, true));
  EXPECT_EQ(h.Delivered().size(), 1u);
}

TEST(ProtocolInbound, OversizePublishIsReportedAndAcknowledgedWithoutItsPayload) {
  auto opts = TestOptions();
  opts.max_message_size = 16;
  Harness h(opts);
  h.Establish();
  h.Feed(PublishBytes("big", std::string(17, 'x'), 1, 1) + PublishBytes("small", "ok", 1, 2));
  auto got = h.Delivered();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].oversize, std::optional<std::size_t>(17));
  EXPECT_EQ(got[0].message.topic, "big");
  EXPECT_EQ(got[0].message.payload, "");
  EXPECT_FALSE(got[1].oversize.has_value());
  h.Handled(got[0]);
  h.Handled(got[1]);
  EXPECT_EQ(h.Written(), (V{"PUBACK 1", "PUBACK 2"}));
  EXPECT_EQ(h.Events(), V{});  // the connection stays up
}

TEST(ProtocolInbound, StopsReadingWhileTooManyBytesAreInDelivery) {
  auto opts = TestOptions();
  opts.max_queued_bytes = 600;  // two messages of 60 bytes with their bookkeeping are more
  Harness h(opts);
  h.Establish();
  EXPECT_TRUE(h.protocol.WantsRead());
  h.Feed(PublishBytes("a", std::string(60, 'x'), 1, 1));
  EXPECT_TRUE(h.protocol.WantsRead());
  h.Feed(PublishBytes("a", std::string(60, 'x'), 1, 2));
  EXPECT_FALSE(h.protocol.WantsRead());
  // The PINGRESP may be stuck behind unread messages: no time-out while reading is paused.
  h.Advance(15s);
  EXPECT_EQ(h.Written(), V{"PINGREQ"});
  h.Advance(60s);
  EXPECT_EQ(h.Events(), V{});
  auto got = h.Delivered();
  h.Handled(got[0]);
  EXPECT_TRUE(h.protocol.WantsRead());
  h.Advance(4999ms);
  EXPECT_EQ(h.Events(), V{});
  h.Advance(1ms);
  EXPECT_EQ(h.Events(), (V{"close", "lost: ping response timed out, reconnect in 1000ms"}));
}

TEST(ProtocolInbound, PubrelBeforePubrecIsNotAnswered) {
  Harness h;
  h.Establish();
  h.Feed(PublishBytes("a", "x", 2, 9));
  auto got = h.Delivered();
  h.Feed(AckBytes(PacketType::kPubrel, 9));
  EXPECT_EQ(h.Written(), V{});
  // An unknown identifier (released before a restart of ours) is completed.
  h.Feed(AckBytes(PacketType::kPubrel, 10));
  EXPECT_EQ(h.Written(), V{"PUBCOMP 10"});
}

// ---- outbound --------------------------------------------------------------------------

TEST(ProtocolOutbound, QosLevelsCompleteOnTheirAnswers) {
  Harness h;
  h.Establish();
  const auto q0 = h.Publish("t", "zero", 0);
  const auto q1 = h.Publish("t", "one", 1);
  const auto q2 = h.Publish("t", "two", 2);
  EXPECT_EQ(h.Written(),
            (V{"PUBLISH t q0 zero", "PUBLISH t q1 id=1 one", "PUBLISH t q2 id=2 two"}));
  EXPECT_EQ(h.Outcome(q0), "ok");
  h.Feed(AckBytes(PacketType::kPuback, 1));
  EXPECT_EQ(h.Outcome(q1), "ok");
  h.Feed(AckBytes(PacketType::kPubrec, 2));
  EXPECT_EQ(h.Written(), V{"PUBREL 2"});
  EXPECT_EQ(h.Outcome(q2), "pending");
  h.Feed(AckBytes(PacketType::kPubcomp, 2));
  EXPECT_EQ(h.Outcome(q2), "ok");
}

TEST(ProtocolOutbound, PubackForQos2CompletesItAndIsReportedOncePerConnection) {
  // A broker that takes QoS 2 messages at QoS 1 answers PUBACK.
  Harness h;
  h.Establish();
  const auto a = h.Publish("t", "a", 2);
  const auto b = h.Publish("u", "b", 2);
  h.Written();
  h.Feed(AckBytes(PacketType::kPuback, 1) + AckBytes(PacketType::kPuback, 2));
  EXPECT_EQ(h.Outcome(a), "ok");
  EXPECT_EQ(h.Outcome(b), "ok");
  EXPECT_EQ(h.Written(), V{});  // no PUBREL: the exchange is over
  EXPECT_EQ(h.Events(), V{"downgraded publish t"});

  h.Fail("connection reset");
  h.Advance(1s);
  h.Dialed();
  h.Feed(ConnackBytes(true));
  h.Events();
  const auto c = h.Publish("t", "c", 2);
  h.Feed(AckBytes(PacketType::kPuback, 3));
  EXPECT_EQ(h.Outcome(c), "ok");
  EXPECT_EQ(h.Events(), V{"downgraded publish t"});
}

TEST(ProtocolOutbound, StrayPubackDuringAStandardQos2ExchangeChangesNothing) {
  Harness h;
  h.Establish();
  const auto op = h.Publish("t", "x", 2);
  h.Feed(AckBytes(PacketType::kPubrec, 1));
  h.Feed(AckBytes(PacketType::kPuback, 1));
  EXPECT_EQ(h.Outcome(op), "pending");
  EXPECT_EQ(h.Written(), (V{"PUBLISH t q2 id=1 x", "PUBREL 1"}));
  h.Feed(AckBytes(PacketType::kPubcomp, 1));
  EXPECT_EQ(h.Outcome(op), "ok");
  EXPECT_EQ(h.Events(), V{});
}

TEST(ProtocolOutbound, UnfinishedPublishesAreResentAfterAReconnect) {
  Harness h;
  h.Establish();
  const auto a = h.Publish("t", "a", 1);
  const auto b = h.Publish("t", "b", 2);
  h.Feed(AckBytes(PacketType::kPubrec, 2));
  h.Fail("connection reset");
  const auto c = h.Publish("t", "c", 2);  // made while reconnecting
  const auto d = h.Publish("t", "d", 0);
  EXPECT_EQ(h.Outcome(d), "not connected");
  h.Written();
  h.Advance(1s);
  h.Dialed();
  h.Written();
  h.Feed(ConnackBytes(true));
  EXPECT_EQ(h.Written(), (V{"PUBLISH t q1 id=1 dup a", "PUBREL 2", "PUBLISH t q2 id=3 c"}));
  h.Feed(AckBytes(PacketType::kPuback, 1) + AckBytes(PacketType::kPubcomp, 2));
  EXPECT_EQ(h.Outcome(a), "ok");
  EXPECT_EQ(h.Outcome(b), "ok");
  EXPECT_EQ(h.Outcome(c), "pending");
}

TEST(ProtocolOutbound, IdentifiersAreNeverReusedWhileInFlight) {
  Harness h;
  h.Establish();
  for (int i = 0; i < 65535; ++i) h.Publish("t", "", 1);
  std::set<std::string> ids;
  for (const auto& packet : h.Written()) ids.insert(packet);
  EXPECT_EQ(ids.size(), 65535u);
  const auto full = h.Publish("t", "", 2);
  EXPECT_EQ(h.Outcome(full), "no free packet identifier");
  h.Feed(AckBytes(PacketType::kPuback, 777));
  h.Publish("t", "again", 2);
  EXPECT_EQ(h.Written(), V{"PUBLISH t q2 id=777 again"});
}

TEST(ProtocolOutbound, RejectsWhatCannotBeSent) {
  Harness h;
  EXPECT_EQ(h.Outcome(h.Publish("t", "x", 1)), "not connected");
  h.Establish();
  EXPECT_EQ(h.Outcome(h.Publish("a/+", "x", 1)), "topic name contains a wildcard");
  EXPECT_EQ(h.Outcome(h.Publish("", "x", 1)), "topic name is empty");
  EXPECT_EQ(h.Outcome(h.Publish("t", "x", 3)), "QoS above 2");
  EXPECT_EQ(h.Outcome(h.Subscribe("a/#/b", 1)), "topic filter has '#' before its last level");
}

TEST(ProtocolOutbound, SubscribeCompletesWithItsSuback) {
  Harness h;
  h.Establish();
  const auto ok = h.Subscribe("device/+/incoming", 2);
  const auto refused = h.Subscribe("secret/#", 1);
  const auto lost = h.Subscribe("x", 0);
  EXPECT_EQ(h.Written(),
            (V{"SUBSCRIBE 1 device/+/incoming:2", "SUBSCRIBE 2 secret/#:1", "SUBSCRIBE 3 x:0"}));
  h.Feed(test::Hex("90 03 00 01 02") + test::Hex("90 03 00 02 80"));
  EXPECT_EQ(h.Outcome(ok), "ok");
  EXPECT_EQ(h.Outcome(refused), "subscription refused");
  h.Fail("connection reset");
  EXPECT_EQ(h.Outcome(lost), "connection lost: connection reset");
  EXPECT_EQ(h.Outcome(h.Subscribe("x", 0)), "not connected");
}

TEST(ProtocolOutbound, SubackGrantingLessIsReportedAndTheSubscriptionWorks) {
  Harness h;
  h.Establish();
  const auto lower = h.Subscribe("in", 2);
  const auto as_asked = h.Subscribe("other", 1);
  const auto refused = h.Subscribe("secret", 2);
  h.Written();
  h.Feed(test::Hex("90 03 00 01 01") + test::Hex("90 03 00 02 01") + test::Hex("90 03 00 03 80"));
  EXPECT_EQ(h.Outcome(lower), "ok");
  EXPECT_EQ(h.Outcome(as_asked), "ok");
  EXPECT_EQ(h.Outcome(refused), "subscription refused");
  EXPECT_EQ(h.Events(), V{"downgraded subscription in 2 to 1"});
  // Messages come at the granted QoS and are acknowledged after handling as usual.
  h.Feed(PublishBytes("in", "job", 1, 7));
  auto got = h.Delivered();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(h.Written(), V{});
  h.Handled(got[0]);
  EXPECT_EQ(h.Written(), V{"PUBACK 7"});
}

// ---- disconnecting ---------------------------------------------------------------------

TEST(ProtocolDisconnect, GraceWaitsForTheRunningHandlerAndOpenExchanges) {
  Harness h;
  h.Establish();
  h.Feed(PublishBytes("a", "running", 2, 1) + PublishBytes("a", "queued", 1, 2));
  auto running = h.Delivered();  // both handed out; the test handles only the first
  h.delivered.push_back(running[1]);
  running.pop_back();
  const auto pub = h.Publish("t", "out", 1);
  h.Written();
  const auto op = h.Disconnect(250ms);
  EXPECT_EQ(h.Events(), V{"discard"});  // "queued" never reaches a handler, stays unacked
  EXPECT_TRUE(h.protocol.IsActive());
  h.Feed(PublishBytes("a", "late", 1, 3));  // nothing new starts while closing
  EXPECT_TRUE(h.Delivered().empty());
  h.Handled(running[0]);
  EXPECT_EQ(h.Written(), V{"PUBREC 1"});
  h.Feed(AckBytes(PacketType::kPuback, 1));
  EXPECT_EQ(h.Outcome(pub), "ok");
  EXPECT_EQ(h.Outcome(op), "pending");  // the QoS 2 exchange is still open
  h.Feed(AckBytes(PacketType::kPubrel, 1));
  EXPECT_EQ(h.Written(), (V{"PUBCOMP 1", "DISCONNECT"}));
  EXPECT_EQ(h.Events(), V{"close flush"});
  EXPECT_EQ(h.Outcome(op), "ok");
  EXPECT_FALSE(h.protocol.IsActive());
}

TEST(ProtocolDisconnect, GraceRunsOut) {
  Harness h;
  h.Establish();
  const auto pub = h.Publish("t", "out", 2);
  h.Written();
  const auto op = h.Disconnect(250ms);
  h.Advance(249ms);
  EXPECT_EQ(h.Outcome(op), "pending");
  h.Advance(1ms);
  EXPECT_EQ(h.Written(), V{"DISCONNECT"});
  EXPECT_EQ(h.Outcome(op), "ok");
  EXPECT_EQ(h.Outcome(pub), "disconnected");
  // Connect works again afterwards.
  h.Connect();
  EXPECT_EQ(h.Events(), (V{"discard", "close flush", "dial"}));
}

}  // namespace
}  // namespace valdry::net::mqtt
