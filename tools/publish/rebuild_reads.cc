#include "publish/rebuild_reads.h"

#include <algorithm>

namespace bm::publish {

namespace {

// The updater's rule: the reads may pass the allowance by at most the
// factor times what is made.
bool within(std::uint64_t cost, std::uint64_t made) {
  return cost <= kDelta2ReadAllowance || cost - kDelta2ReadAllowance <= made * kDelta2ReadFactor;
}

}  // namespace

bool RebuildReads::add(std::uint64_t at, std::uint64_t length, std::uint64_t made, bool anyway) {
  // Most additions run inside the buffer and change nothing.
  if (at >= state_.cached_from && at - state_.cached_from < state_.cached &&
      length <= state_.cached - (at - state_.cached_from)) {
    return true;
  }
  State next = state_;
  const bool within_limit = walk(next, at, length, made);
  if (within_limit || anyway) state_ = next;
  return within_limit;
}

// Step for step as the rebuild walks its base: the buffer, else a page for
// a short addition, else the buffer filled; each read charged before it is
// made, with the addition's end as what is made. Gives whether every read
// stayed within the limit.
bool RebuildReads::walk(State& s, std::uint64_t at, std::uint64_t length,
                        std::uint64_t made) const {
  bool within_limit = true;
  const auto charge = [&](std::uint64_t size) {
    s.cost += size + kDelta2ReadCharge;
    within_limit = within_limit && within(s.cost, made);
  };
  while (length > 0) {
    std::uint64_t n = 0;
    if (at >= s.cached_from && at - s.cached_from < s.cached) {
      n = std::min(length, s.cached - (at - s.cached_from));
    } else if (length < kDelta2SmallRead && source_size_ > kDelta2BaseBuffer) {
      const std::uint64_t page = at / kDelta2PageSize;
      ++s.clock;
      std::size_t slot = kDelta2Pages;
      std::size_t oldest = 0;
      for (std::size_t i = 0; i < kDelta2Pages; ++i) {
        if (s.page_of[i] == page + 1) {
          slot = i;
          break;
        }
        if (s.page_used[i] < s.page_used[oldest]) oldest = i;
      }
      if (slot == kDelta2Pages) {
        const std::uint64_t from = page * kDelta2PageSize;
        const std::uint64_t size = std::min<std::uint64_t>(kDelta2PageSize, source_size_ - from);
        charge(size);
        slot = oldest;
        s.page_of[slot] = page + 1;
        s.page_size[slot] = size;
      }
      s.page_used[slot] = s.clock;
      n = std::min(length, s.page_size[slot] - (at - page * kDelta2PageSize));
    } else {
      std::uint64_t from = 0;
      std::uint64_t most = kDelta2BaseBuffer;
      if (source_size_ > kDelta2BaseBuffer) {
        if (s.cached > 0 && at == s.cached_from + s.cached) {
          from = at;
        } else {
          from = at - std::min(at, kDelta2BaseBehind);
          most = std::min(most, (at - from) + std::max<std::uint64_t>(length, kDelta2JumpRead));
        }
      }
      const std::uint64_t want = std::min(most, source_size_ - from);
      charge(want);
      s.cached_from = from;
      s.cached = want;
      continue;
    }
    length -= n;
    at += n;
  }
  return within_limit;
}

}  // namespace bm::publish
