// Paths looked up by path component equality (path_rules.h) in eight bytes a
// path, for lists of 100,000 files and more: each path's component key is
// hashed, the hashes are sorted, and a matching hash is confirmed on the path
// itself, so a 32-bit hash costs at most a rare second look. The paths stay
// where the caller keeps them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bm {

class PathIndex {
 public:
  // The i-th path, for i below `count`; it must keep giving the same text
  // for as long as the index is used.
  using PathAt = std::function<const std::string&(std::size_t)>;

  PathIndex(std::size_t count, PathAt path_at);

  // The first i whose path equals `path`; none when no path does.
  std::optional<std::size_t> find(std::string_view path) const;

 private:
  struct Slot {
    std::uint32_t hash;
    std::uint32_t index;
    friend bool operator<(const Slot& a, const Slot& b) {
      return a.hash != b.hash ? a.hash < b.hash : a.index < b.index;
    }
  };

  PathAt path_at_;
  std::vector<Slot> slots_;
};

}  // namespace bm
