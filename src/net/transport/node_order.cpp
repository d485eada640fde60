#include "net/transport/node_order.h"

#include <algorithm>

namespace valdry::net::transport {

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

std::vector<std::string> NodeOrder::failedNodes() const {
  MutexLock lock(mu_);
  return failed_;
}

NodeOrder::Place NodeOrder::place(const std::string& node,
                                  const std::vector<std::string>& failed) const {
  const auto at = std::find(failed.begin(), failed.end(), node);
  if (at == failed.end()) return {.failure = 0, .rank = rank(node)};
  return {.failure = static_cast<std::size_t>(at - failed.begin()) + 1};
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
