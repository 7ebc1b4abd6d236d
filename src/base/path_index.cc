/*
 * Builds a sorted table of key hashes and positions once, then answers lookups by binary search,
 * recomputing each candidate's key from the caller's path to rule out hash collisions.
 */
#include "base/path_index.h"

#include <algorithm>

#include "base/path.h"
#include "base/path_rules.h"

namespace bm {

namespace {

std::uint32_t hash_of_key(const std::string& key) {
  const auto h = static_cast<std::uint64_t>(std::hash<std::string>{}(key));
  return static_cast<std::uint32_t>(h ^ (h >> 32));
}

}  // namespace

PathIndex::PathIndex(std::size_t count, PathAt path_at) : path_at_(std::move(path_at)) {
  slots_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    slots_.push_back(
        {hash_of_key(component_key(Path(path_at_(i)))), static_cast<std::uint32_t>(i)});
  }
  std::sort(slots_.begin(), slots_.end());
}

std::optional<std::size_t> PathIndex::find(std::string_view path) const {
  const std::string key = component_key(Path(std::string(path)));
  // Index 0 puts the probe at or before every slot with its hash, so the scan meets equal paths
  // lowest index first.
  const Slot probe{hash_of_key(key), 0};
  for (auto it = std::lower_bound(slots_.begin(), slots_.end(), probe);
       it != slots_.end() && it->hash == probe.hash; ++it) {
    if (component_key(Path(path_at_(it->index))) == key) return it->index;
  }
  return std::nullopt;
}

}  // namespace bm
