#include "net/transport/node_order.h"

#include <algorithm>
#include <random>

namespace valdry::net::transport {

NodeOrder& NodeOrder::Process() {
  static NodeOrder order{(std::uint64_t{std::random_device{}()} << 32) ^ std::random_device{}()};
  return order;
}

// FNV-1a over the seed and the key, then SplitMix64's finaliser: a shuffle that stays the
// same for a node all the process long, whichever other nodes are listed with it. Without the
// finaliser, keys that differ only in their last characters (the ports of one host) ranked
// mostly by those characters, and a fleet crowded one node.
std::uint64_t NodeOrder::rank(const std::string& node) const {
  std::uint64_t hash = 14695981039346656037ull;
  const auto mix = [&hash](unsigned char byte) {
    hash ^= byte;
    hash *= 1099511628211ull;
  };
  for (int shift = 0; shift < 64; shift += 8) mix(static_cast<unsigned char>(seed_ >> shift));
  for (char c : node) mix(static_cast<unsigned char>(c));
  hash = (hash ^ (hash >> 30)) * 0xbf58476d1ce4e5b9ull;
  hash = (hash ^ (hash >> 27)) * 0x94d049bb133111ebull;
  return hash ^ (hash >> 31);
}

std::vector<std::string> NodeOrder::Order(std::vector<std::string> nodes) const {
  std::vector<std::string> failed;
  {
    MutexLock lock(mu_);
    failed = failed_;
  }
  const auto failure = [&failed](const std::string& node) {
    return std::find(failed.begin(), failed.end(), node) - failed.begin();
  };
  const auto never_failed = static_cast<std::ptrdiff_t>(failed.size());
  std::stable_sort(nodes.begin(), nodes.end(), [&](const std::string& a, const std::string& b) {
    const auto fa = failure(a), fb = failure(b);
    if (fa != fb) return (fa == never_failed) || (fb != never_failed && fa < fb);
    return fa == never_failed && rank(a) < rank(b);
  });
  return nodes;
}

void NodeOrder::Failed(const std::string& node) {
  MutexLock lock(mu_);
  std::erase(failed_, node);
  failed_.push_back(node);
  if (failed_.size() > kRemembered) failed_.erase(failed_.begin());
}

void NodeOrder::Reached(const std::string& node) {
  MutexLock lock(mu_);
  std::erase(failed_, node);
}

}  // namespace valdry::net::transport
