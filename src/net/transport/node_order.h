// The order in which the nodes of a broker are tried: the entries of a URL that lists a
// cluster, and the addresses of a name that resolves to several. Each process orders them its
// own way, so that a fleet started together spreads over the nodes instead of crowding the
// first; a node that refused, timed out or dropped the connection comes after the others until
// it has been reached again.
//
//   auto order = NodeOrder::Process().Order({"10.0.0.1:1883", "10.0.0.2:1883"});
//   ... dial order[0]; it refuses:  NodeOrder::Process().Failed("10.0.0.1:1883");
//
// Threads: any; one lock guards the list of failed nodes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/mutex.h"

namespace valdry::net::transport {

class NodeOrder {
 public:
  // The process's order, seeded at random once per process.
  static NodeOrder& Process();

  explicit NodeOrder(std::uint64_t seed) : seed_(seed) {}

  // `nodes` ("host:port" keys) in the order to try them: those not known to have failed in
  // this process's shuffle, which does not depend on the order of `nodes`; then those that
  // failed, the one that failed longest ago first.
  std::vector<std::string> Order(std::vector<std::string> nodes) const;
  // `node` failed: it goes after the others from now on.
  void Failed(const std::string& node);
  // `node` was reached and answered: it takes its place in the shuffle again.
  void Reached(const std::string& node);

  // Failures remembered; the oldest is forgotten beyond this.
  static constexpr std::size_t kRemembered = 64;

 private:
  std::uint64_t rank(const std::string& node) const;

  const std::uint64_t seed_;
  mutable Mutex mu_;
  std::vector<std::string> failed_ VALDRY_GUARDED_BY(mu_);  // oldest failure first
};

}  // namespace valdry::net::transport
