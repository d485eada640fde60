// The order in which the nodes of a broker are tried: the entries of a URL that lists a
// cluster, and the addresses of a name that resolves to several. Each process orders them its
// own way, so that a fleet started together spreads over the nodes instead of crowding the
// first; a node that refused, timed out or dropped the connection comes after the others until
// it has been reached again.
//
//   NodeOrder order(seed);
//   auto nodes = order.Order({"10.0.0.1:1883", "10.0.0.2:1883"});
//   ... dial nodes[0]; it refuses:  order.Failed("10.0.0.1:1883");
//
// Who keeps it: the stream that NewStream returns (stream.cpp) is its one writer. It orders a
// URL's nodes before it dials them, records every node and address that fails to open, and
// takes the MQTT session's word on the node it reached: Stream::NodeAccepted (a CONNACK) and
// Stream::NodeDropped (an established connection broke). The TCP stream under it only reads
// the order, for the addresses of a name. One order serves the whole process (stream.cpp's
// ProcessNodeOrder), so that what one connect attempt learnt holds for the next ones, also
// those of other sessions (a publication's short-lived connection).
//
// Threads: any; one lock guards the list of failed nodes.
#pragma once

#include <algorithm>
#include <compare>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/mutex.h"

namespace valdry::net::transport {

class NodeOrder {
 public:
  // `seed` picks the shuffle; each process takes a random one.
  explicit NodeOrder(std::uint64_t seed) : seed_(seed) {}

  // `items` in the order to try them, each known by the node key key_of(item) ("host:port"):
  // those not known to have failed in this process's shuffle, which does not depend on the
  // order of `items`; then those that failed, the one that failed longest ago first.
  template <typename T, typename KeyOf>
  std::vector<T> Order(std::vector<T> items, KeyOf key_of) const {
    const std::vector<std::string> failed = failedNodes();
    std::vector<std::pair<Place, T>> placed;
    for (T& item : items) placed.emplace_back(place(key_of(item), failed), std::move(item));
    std::stable_sort(placed.begin(), placed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    items.clear();
    for (auto& [_, item] : placed) items.push_back(std::move(item));
    return items;
  }
  std::vector<std::string> Order(std::vector<std::string> nodes) const {
    return Order(std::move(nodes), [](const std::string& node) { return node; });
  }
  // `node` failed: it goes after the others from now on.
  void Failed(const std::string& node);
  // `node` was reached and answered: it takes its place in the shuffle again.
  void Reached(const std::string& node);

  // Failures remembered; the oldest is forgotten beyond this.
  static constexpr std::size_t kRemembered = 64;

 private:
  // A node's place: first the nodes that never failed, by rank; then the failed ones, by age.
  struct Place {
    std::size_t failure = 0;  // 0: never failed; else 1 + its index in failedNodes()
    std::uint64_t rank = 0;   // for those that never failed
    auto operator<=>(const Place&) const = default;
  };

  Place place(const std::string& node, const std::vector<std::string>& failed) const;
  std::uint64_t rank(const std::string& node) const;
  std::vector<std::string> failedNodes() const VALDRY_EXCLUDES(mu_);

  const std::uint64_t seed_;
  mutable Mutex mu_;
  std::vector<std::string> failed_ VALDRY_GUARDED_BY(mu_);  // oldest failure first
};

}  // namespace valdry::net::transport
