// What the updater will read of a delta's source to rebuild its file, known
// from the delta's additions alone: the rebuild's buffer and pages
// (package/delta2.h) followed step by step, and each read counted against
// the limit the updater holds it to. The encoder asks before it keeps an
// addition, so that no delta it writes is refused for reading its source
// too many times over.
#pragma once

#include <cstddef>
#include <cstdint>

#include "package/delta2.h"

namespace bm::publish {

class RebuildReads {
 public:
  explicit RebuildReads(std::uint64_t source_size) : source_size_(source_size) {}

  // Whether the rebuild may add `length` bytes of the source from `at`,
  // the file then made up to `made` bytes (this addition's included); if
  // so (or `anyway`, for an addition that stays in the delta regardless),
  // the reads it takes are counted and the buffer and pages left as the
  // rebuild leaves them. Otherwise nothing changes.
  bool add(std::uint64_t at, std::uint64_t length, std::uint64_t made, bool anyway = false);

  // The source's bytes read so far, plus kDelta2ReadCharge a read.
  std::uint64_t cost() const { return state_.cost; }

 private:
  struct State {
    std::uint64_t cached_from = 0;
    std::uint64_t cached = 0;
    std::uint64_t page_of[kDelta2Pages] = {};  // page number + 1, 0 for none
    std::uint64_t page_size[kDelta2Pages] = {};
    std::uint64_t page_used[kDelta2Pages] = {};
    std::uint64_t clock = 0;
    std::uint64_t cost = 0;
  };
  bool walk(State& s, std::uint64_t at, std::uint64_t length, std::uint64_t made) const;

  std::uint64_t source_size_;
  State state_;
};

}  // namespace bm::publish
