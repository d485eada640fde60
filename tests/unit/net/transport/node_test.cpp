// The order of a broker's nodes, and a stream that goes through a cluster's list within one
// Open (real sockets on loopback).
#include <gtest/gtest.h>

#include <asio.hpp>

#include <map>
#include <memory>
#include <optional>
#include <set>

#include "common/text.h"
#include "net/transport/node_order.h"
#include "net/transport/stream.h"

namespace valdry::net::transport {
namespace {

using V = std::vector<std::string>;

TEST(NodeOrder, ShufflesPerProcessAndPutsFailedNodesLast) {
  const V nodes = {"10.0.0.1:1883", "10.0.0.2:1883", "10.0.0.3:1883", "10.0.0.4:1883"};
  NodeOrder order(42);
  const V shuffled = order.Order(nodes);
  EXPECT_EQ(order.Order(V(nodes.rbegin(), nodes.rend())), shuffled)
      << "the order does not depend on the order of the list";

  order.Failed(shuffled[0]);
  order.Failed(shuffled[2]);
  EXPECT_EQ(order.Order(nodes), (V{shuffled[1], shuffled[3], shuffled[0], shuffled[2]}));
  order.Failed(shuffled[0]);  // again: now the most recent failure
  EXPECT_EQ(order.Order(nodes), (V{shuffled[1], shuffled[3], shuffled[2], shuffled[0]}));
  order.Reached(shuffled[2]);
  EXPECT_EQ(order.Order(nodes), (V{shuffled[1], shuffled[2], shuffled[3], shuffled[0]}));
}

// A fleet spreads evenly over a cluster's nodes, also when they differ only in their ports.
TEST(NodeOrder, AFleetSpreadsEvenlyOverTheNodes) {
  for (const V& nodes : {V{"127.0.0.1:5001", "127.0.0.1:5002", "127.0.0.1:5003"},
                         V{"10.0.0.1:1883", "10.0.0.2:1883", "10.0.0.3:1883"},
                         V{"a.example:8883", "b.example:8883", "c.example:8883"}}) {
    std::map<std::string, int> firsts;
    constexpr int kProcesses = 3000;
    for (std::uint64_t seed = 0; seed < kProcesses; ++seed) {
      ++firsts[NodeOrder(seed).Order(nodes)[0]];
    }
    for (const std::string& node : nodes) {
      // 1000 expected; a fair shuffle stays within ±10% (more than 5 standard deviations).
      EXPECT_GT(firsts[node], 900) << node;
      EXPECT_LT(firsts[node], 1100) << node;
    }
  }
}

TEST(NodeOrder, RemembersABoundedNumberOfFailures) {
  NodeOrder order(7);
  order.Failed("first:1");
  for (std::size_t i = 0; i < NodeOrder::kRemembered; ++i) {
    order.Failed("other" + std::to_string(i) + ":1");
  }
  const V two = {"first:1", "never:1"};
  const V ordered = order.Order(two);
  EXPECT_EQ(ordered, NodeOrder(7).Order(two)) << "the oldest failure was forgotten";
}

// A port of loopback that refuses connections: bound once, then closed.
std::uint16_t RefusingPort(asio::io_context& io) {
  asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
  return probe.local_endpoint().port();
}

TEST(ClusterStream, PassesOverARefusingNodeWithinOneOpen) {
  asio::io_context io;
  asio::ip::tcp::acceptor live(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket accepted(io);
  live.async_accept(accepted, [](const asio::error_code&) {});
  const std::string live_node = JoinHostPort("127.0.0.1", live.local_endpoint().port());
  const std::string dead_node = JoinHostPort("127.0.0.1", RefusingPort(io));
  // The live node failed before, so the stream tries the dead one first.
  const auto order = std::make_shared<NodeOrder>(1);
  order->Failed(live_node);

  StreamOptions options{.broker = *ParseBrokerUrl("mqtt://" + dead_node + "," + live_node),
                        .node_order = order};
  V events;
  options.events.on_dialling = [&](const std::string& node) { events.push_back("dial " + node); };
  options.events.on_reached = [&](const std::string& node) { events.push_back("up " + node); };
  options.events.on_failed = [&](const std::string& node, const Error& error) {
    events.push_back("failed " + node + ": " + error.Text());
  };
  const auto stream = NewStream(io, options);
  std::optional<Result<void>> opened;
  stream->Open([&](Result<void> result) { opened = std::move(result); });
  io.run_for(std::chrono::seconds(10));

  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(opened->ok()) << opened->error().Text();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0], "dial " + dead_node);
  EXPECT_TRUE(events[1].starts_with("failed " + dead_node + ": dial tcp " + dead_node + ": "))
      << events[1];  // the system's text for a refusal follows
  EXPECT_EQ(events[2], "dial " + live_node);
  EXPECT_EQ(events[3], "up " + live_node);
  // The refusal is remembered: the next Open starts with the live node.
  EXPECT_EQ(order->Order({dead_node, live_node}), (V{live_node, dead_node}));
  stream->Close();
}

TEST(ClusterStream, FailsWithTheLastNodesErrorWhenNoneAnswers) {
  asio::io_context io;
  const std::string a = JoinHostPort("127.0.0.1", RefusingPort(io));
  const std::string b = JoinHostPort("127.0.0.1", RefusingPort(io));
  // b is listed twice, and dialled once.
  const auto order = std::make_shared<NodeOrder>(1);
  const V tried = order->Order({a, b});
  StreamOptions options{.broker = *ParseBrokerUrl("mqtt://" + a + "," + b + "," + b),
                        .node_order = order};
  int failures = 0, dialled = 0;
  options.events.on_failed = [&](const std::string&, const Error&) { ++failures; };
  options.events.on_dialling = [&](const std::string&) { ++dialled; };
  const auto stream = NewStream(io, options);
  std::optional<Result<void>> opened;
  stream->Open([&](Result<void> result) { opened = std::move(result); });
  io.run_for(std::chrono::seconds(10));

  ASSERT_TRUE(opened.has_value());
  ASSERT_FALSE(opened->ok());
  EXPECT_TRUE(opened->error().Text().starts_with("dial tcp 127.0.0.1:")) << opened->error().Text();
  EXPECT_EQ(dialled, 2);
  EXPECT_EQ(failures, 1) << "the first node is passed over; the last one's error is Open's";
  // Both refusals are remembered, the first one's oldest: a node never tried comes first.
  EXPECT_EQ(order->Order({a, b, "127.0.0.1:1"}), (V{"127.0.0.1:1", tried[0], tried[1]}));
}

// The session's word on the node reached is kept: a connection that broke puts its node after
// the others, a node that accepted the session takes its place again.
TEST(ClusterStream, KeepsWhatTheSessionSaysOfTheNodeReached) {
  asio::io_context io;
  asio::ip::tcp::acceptor one(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::acceptor two(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket accepted_one(io), accepted_two(io);
  one.async_accept(accepted_one, [](const asio::error_code&) {});
  two.async_accept(accepted_two, [](const asio::error_code&) {});
  const std::string a = JoinHostPort("127.0.0.1", one.local_endpoint().port());
  const std::string b = JoinHostPort("127.0.0.1", two.local_endpoint().port());
  const auto order = std::make_shared<NodeOrder>(1);
  const V shuffled = order->Order({a, b});

  StreamOptions options{.broker = *ParseBrokerUrl("mqtt://" + a + "," + b), .node_order = order};
  std::string reached;
  options.events.on_reached = [&](const std::string& node) { reached = node; };
  const auto stream = NewStream(io, options);
  std::optional<Result<void>> opened;
  stream->Open([&](Result<void> result) { opened = std::move(result); });
  io.run_for(std::chrono::seconds(10));
  ASSERT_TRUE(opened.has_value());
  ASSERT_TRUE(opened->ok()) << opened->error().Text();
  ASSERT_EQ(reached, shuffled[0]);

  stream->NodeDropped();
  EXPECT_EQ(order->Order({a, b}), (V{shuffled[1], shuffled[0]}));
  stream->NodeAccepted();
  EXPECT_EQ(order->Order({a, b}), shuffled);
  stream->Close();
}

#ifndef _WIN32
// A node that never answers gets the connect limit, and the next node is tried after it.
// Linux drops the SYNs to a listener whose accept queue is full: a node that never answers.
TEST(ClusterStream, GivesEachNodeTheConnectLimit) {
  asio::io_context io;
  asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  silent.listen(0);
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> fillers;
  for (int i = 0; i < 3; ++i) {
    fillers.push_back(std::make_unique<asio::ip::tcp::socket>(io));
    fillers.back()->async_connect(silent.local_endpoint(), [](const asio::error_code&) {});
  }
  io.run_for(std::chrono::milliseconds(200));
  asio::ip::tcp::acceptor live(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket accepted(io);
  live.async_accept(accepted, [](const asio::error_code&) {});
  const std::string silent_node = JoinHostPort("127.0.0.1", silent.local_endpoint().port());
  const std::string live_node = JoinHostPort("127.0.0.1", live.local_endpoint().port());
  const auto order = std::make_shared<NodeOrder>(1);
  order->Failed(live_node);

  StreamOptions options{.broker = *ParseBrokerUrl("mqtt://" + silent_node + "," + live_node),
                        .connect_limit = std::chrono::milliseconds(300),
                        .node_order = order};
  V events;
  options.events.on_reached = [&](const std::string& node) { events.push_back("up " + node); };
  options.events.on_failed = [&](const std::string& node, const Error& error) {
    events.push_back("failed " + node + ": " + error.Text());
  };
  const auto stream = NewStream(io, options);
  std::optional<Result<void>> opened;
  stream->Open([&](Result<void> result) {
    opened = std::move(result);
    io.stop();  // the fillers' connects stay pending
  });
  io.run_for(std::chrono::seconds(5));

  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(opened->ok()) << opened->error().Text();
  EXPECT_EQ(events, (V{"failed " + silent_node + ": dial tcp " + silent_node + ": timed out",
                       "up " + live_node}));
  stream->Close();
}
#endif

#ifdef VALDRY_TEST_HOOKS
TEST(TcpStream, TriesTheAddressesOfANameOneByOne) {
  asio::io_context io;
  asio::ip::tcp::acceptor live(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket accepted(io);
  live.async_accept(accepted, [](const asio::error_code&) {});
  const std::uint16_t port = live.local_endpoint().port();
  // 127.0.0.2 is loopback too, and refuses: nothing listens there. The live address failed
  // before, so it is tried last.
  setenv("VALDRY_TEST_HOSTS", "other.test=10.0.0.1;nodes.test=127.0.0.1,127.0.0.2", 1);
  const auto order = std::make_shared<NodeOrder>(1);
  order->Failed(JoinHostPort("127.0.0.1", port));

  StreamOptions options{.broker = *ParseBrokerUrl("mqtt://nodes.test:" + std::to_string(port)),
                        .node_order = order};
  V events;
  options.events.on_reached = [&](const std::string& node) { events.push_back("up " + node); };
  options.events.on_failed = [&](const std::string& node, const Error&) {
    events.push_back("failed " + node);
  };
  const auto stream = NewStream(io, options);
  std::optional<Result<void>> opened;
  stream->Open([&](Result<void> result) { opened = std::move(result); });
  io.run_for(std::chrono::seconds(10));
  unsetenv("VALDRY_TEST_HOSTS");

  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(opened->ok()) << opened->error().Text();
  EXPECT_EQ(events, (V{"failed " + JoinHostPort("127.0.0.2", port),
                       "up " + JoinHostPort("127.0.0.1", port)}));
  // The address passed over is remembered: it failed after the live one.
  EXPECT_EQ(order->Order({JoinHostPort("127.0.0.2", port), JoinHostPort("127.0.0.1", port)}),
            (V{JoinHostPort("127.0.0.1", port), JoinHostPort("127.0.0.2", port)}));
  stream->Close();
}
#endif

}  // namespace
}  // namespace valdry::net::transport
