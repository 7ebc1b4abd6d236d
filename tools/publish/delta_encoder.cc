#include "publish/delta_encoder.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace bm::publish {

namespace {

constexpr std::size_t kReadChunk = 64u << 10;
// Literal bytes are handed on in pieces of at most this size, so a long run
// without matches costs no memory. A match extends backwards only into the
// piece not handed on yet.
constexpr std::size_t kMaxLiteral = 128u << 10;
// Room for a full literal piece, the window and a read.
constexpr std::size_t kBufferSize = kMaxLiteral + kDeltaBlock + 2 * kReadChunk;

// The rsync checksum: two 16-bit sums over a window, rolled one byte at a
// time in constant work.
struct Rolling {
  std::uint32_t a = 0;
  std::uint32_t b = 0;

  void reset(const unsigned char* p) {
    a = 0;
    b = 0;
    for (std::size_t i = 0; i < kDeltaBlock; ++i) {
      a += p[i];
      b += static_cast<std::uint32_t>(kDeltaBlock - i) * p[i];
    }
  }
  void roll(unsigned char out, unsigned char in) {
    a = a - out + in;
    b = b - static_cast<std::uint32_t>(kDeltaBlock) * out + a;
  }
  std::uint32_t value() const { return (a & 0xFFFFu) | (b << 16); }
};

std::uint64_t mix64(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xFF51AFD7ED558CCDull;
  x ^= x >> 33;
  x *= 0xC4CEB9FE1A85EC53ull;
  x ^= x >> 33;
  return x;
}

// A fast 64-bit hash of one block: a filter before the bytes are compared,
// so it needs to spread well, not to resist an adversary.
std::uint64_t strong_hash(const unsigned char* p) {
  std::uint64_t h = 0x9E3779B97F4A7C15ull;
  for (std::size_t i = 0; i < kDeltaBlock; i += 8) {
    std::uint64_t w = 0;
    std::memcpy(&w, p + i, 8);
    h = (h ^ mix64(w + i)) * 0x100000001B3ull;
  }
  return mix64(h);
}

Result<std::size_t> read_some(File& f, unsigned char* out, std::size_t size) {
  for (;;) {
    Result<std::size_t> n = f.read(out, size);
    if (!n.ok() && n.error_kind() == ErrorKind::kInterrupted) continue;
    return n;
  }
}

// Up to `size` bytes of `f` from `offset`; fewer only at its end.
Result<std::size_t> read_at(File& f, std::uint64_t offset, unsigned char* out, std::size_t size) {
  Status moved = f.seek(offset);
  if (!moved.ok()) return moved.error_value();
  std::size_t got = 0;
  while (got < size) {
    Result<std::size_t> n = read_some(f, out + got, size - got);
    if (!n.ok()) return n;
    if (n.value() == 0) break;
    got += n.value();
  }
  return got;
}

// The base's full blocks by checksum: per block its weak and strong sums,
// and an open-addressed table of block numbers by weak sum. A block equal to
// an earlier one is not entered twice.
class BlockIndex {
 public:
  Status build(File& base) {
    Result<std::uint64_t> size = base.size();
    if (!size.ok()) return size.error_value();
    const std::uint64_t blocks64 = size.value() / kDeltaBlock;
    // Block numbers are 32-bit: past 16 TiB the rest is simply not indexed.
    const auto blocks = static_cast<std::size_t>(std::min<std::uint64_t>(blocks64, 0xFFFFFFF0u));
    weak_.reserve(blocks);
    strong_.reserve(blocks);
    std::size_t slots = 16;
    while (slots < blocks * 2) slots *= 2;
    slots_.assign(slots, 0);
    mask_ = slots - 1;

    std::vector<unsigned char> buffer(kReadChunk);
    Status moved = base.seek(0);
    if (!moved.ok()) return moved;
    Rolling sum;
    while (weak_.size() < blocks) {
      std::size_t got = 0;
      while (got < buffer.size()) {
        Result<std::size_t> n = read_some(base, buffer.data() + got, buffer.size() - got);
        if (!n.ok()) return n.error_value();
        if (n.value() == 0) break;
        got += n.value();
      }
      for (std::size_t at = 0; at + kDeltaBlock <= got && weak_.size() < blocks;
           at += kDeltaBlock) {
        sum.reset(buffer.data() + at);
        add(sum.value(), strong_hash(buffer.data() + at));
      }
      if (got < buffer.size()) break;  // the base ended early: index what it holds
    }
    return success();
  }

  // Calls `f(block)` for each block with this weak sum until it gives true.
  template <typename F>
  bool find(std::uint32_t weak, F&& f) const {
    for (std::size_t slot = slot_of(weak);; slot = (slot + 1) & mask_) {
      const std::uint32_t entry = slots_[slot];
      if (entry == 0) return false;
      if (weak_[entry - 1] == weak && f(entry - 1)) return true;
    }
  }

  std::uint64_t strong(std::size_t block) const { return strong_[block]; }
  bool empty() const { return weak_.empty(); }

 private:
  std::size_t slot_of(std::uint32_t weak) const {
    return static_cast<std::size_t>(mix64(weak)) & mask_;
  }

  void add(std::uint32_t weak, std::uint64_t strong) {
    const auto block = static_cast<std::uint32_t>(weak_.size());
    weak_.push_back(weak);
    strong_.push_back(strong);
    std::size_t slot = slot_of(weak);
    for (; slots_[slot] != 0; slot = (slot + 1) & mask_) {
      const std::uint32_t other = slots_[slot] - 1;
      if (weak_[other] == weak && strong_[other] == strong) return;
    }
    slots_[slot] = block + 1;
  }

  std::vector<std::uint32_t> weak_;
  std::vector<std::uint64_t> strong_;
  std::vector<std::uint32_t> slots_;  // block + 1; 0 is empty
  std::size_t mask_ = 0;
};

class Encoder {
 public:
  Encoder(File& base, File& target, DeltaSink& sink)
      : base_(base), target_(target), sink_(sink), buf_(kBufferSize), base_buf_(kReadChunk) {}

  Result<DeltaStats> run() {
    Status built = index_.build(base_);
    if (!built.ok()) return with_context("read base: ", built.error_value());
    Status moved = target_.seek(0);
    if (!moved.ok()) return with_context("read new file: ", moved.error_value());
    Status done = index_.empty() ? literal_to_end() : scan();
    if (!done.ok()) return done.error_value();
    Status flushed = flush_copy();
    if (!flushed.ok()) return flushed.error_value();
    return stats_;
  }

 private:
  // Everything is literal: nothing in the base can match.
  Status literal_to_end() {
    for (;;) {
      Status filled = fill(kReadChunk);
      if (!filled.ok()) return filled;
      if (end_ == p_) return success();
      p_ = end_;
      Status sent = send_literal();
      if (!sent.ok()) return sent;
    }
  }

  Status scan() {
    for (;;) {
      Status filled = fill(kDeltaBlock);
      if (!filled.ok()) return filled;
      if (end_ - p_ < kDeltaBlock) break;
      Rolling sum;
      sum.reset(&buf_[p_]);
      bool matched = false;
      for (;;) {
        Result<bool> found = try_match(sum.value());
        if (!found.ok()) return found.error_value();
        if (found.value()) {
          matched = true;
          break;
        }
        if (p_ - lit_ >= kMaxLiteral) {
          Status sent = send_literal();
          if (!sent.ok()) return sent;
        }
        if (p_ + kDeltaBlock >= end_) {
          filled = fill(kDeltaBlock + 1);
          if (!filled.ok()) return filled;
          if (p_ + kDeltaBlock >= end_) break;  // the new file ends within the window
        }
        sum.roll(buf_[p_], buf_[p_ + kDeltaBlock]);
        ++p_;
      }
      if (!matched) break;
    }
    // The tail shorter than a block, and whatever literal precedes it.
    p_ = end_;
    return send_literal();
  }

  // Whether the window at p_ holds a base block, and if so the copy made of
  // it, extended both ways.
  Result<bool> try_match(std::uint32_t weak) {
    std::uint64_t strong = 0;
    bool strong_known = false;
    std::uint64_t match = 0;
    Status failed = success();
    const bool found = index_.find(weak, [&](std::size_t block) {
      if (!strong_known) {
        strong = strong_hash(&buf_[p_]);
        strong_known = true;
      }
      if (index_.strong(block) != strong) return false;
      const std::uint64_t offset = static_cast<std::uint64_t>(block) * kDeltaBlock;
      Result<std::size_t> n = read_at(base_, offset, base_buf_.data(), kDeltaBlock);
      if (!n.ok()) {
        failed = n.error_value();
        return true;
      }
      if (n.value() != kDeltaBlock || std::memcmp(base_buf_.data(), &buf_[p_], kDeltaBlock) != 0) {
        return false;
      }
      match = offset;
      return true;
    });
    if (!failed.ok()) return with_context("read base: ", failed.error_value());
    if (!found) return false;
    Status copied = copy_from(match);
    if (!copied.ok()) return copied.error_value();
    return true;
  }

  Status copy_from(std::uint64_t offset) {
    // Backwards, into the literal bytes not handed on yet.
    std::size_t start = p_;
    std::uint64_t base_start = offset;
    while (start > lit_ && base_start > 0) {
      const std::size_t want = static_cast<std::size_t>(
          std::min<std::uint64_t>({start - lit_, base_start, base_buf_.size()}));
      Result<std::size_t> n = read_at(base_, base_start - want, base_buf_.data(), want);
      if (!n.ok()) return with_context("read base: ", n.error_value());
      if (n.value() != want) break;
      std::size_t same = 0;
      while (same < want && base_buf_[want - 1 - same] == buf_[start - 1 - same]) ++same;
      start -= same;
      base_start -= same;
      if (same < want) break;
    }
    Status sent = send_literal_to(start);
    if (!sent.ok()) return sent;

    // Forwards, past the block, as far as both files agree.
    std::uint64_t length = (p_ - start) + kDeltaBlock;
    p_ += kDeltaBlock;
    lit_ = p_;
    std::uint64_t base_at = offset + kDeltaBlock;
    for (;;) {
      Status filled = fill(1);
      if (!filled.ok()) return filled;
      if (end_ == p_) break;
      const std::size_t want = std::min(end_ - p_, base_buf_.size());
      Result<std::size_t> n = read_at(base_, base_at, base_buf_.data(), want);
      if (!n.ok()) return with_context("read base: ", n.error_value());
      std::size_t same = 0;
      while (same < n.value() && base_buf_[same] == buf_[p_ + same]) ++same;
      p_ += same;
      lit_ = p_;
      base_at += same;
      length += same;
      if (same < want) break;
    }
    return add_copy(base_start, length);
  }

  // Makes at least `need` bytes available from p_ unless the new file ends
  // first. Keeps the pending literal bytes.
  Status fill(std::size_t need) {
    if (end_ - p_ >= need || eof_) return success();
    if (end_ + kReadChunk > buf_.size() || end_ - p_ + need > buf_.size() - end_) {
      std::memmove(buf_.data(), buf_.data() + lit_, end_ - lit_);
      p_ -= lit_;
      end_ -= lit_;
      lit_ = 0;
    }
    while (end_ - p_ < need && end_ < buf_.size()) {
      Result<std::size_t> n = read_some(target_, buf_.data() + end_, buf_.size() - end_);
      if (!n.ok()) return with_context("read new file: ", n.error_value());
      if (n.value() == 0) {
        eof_ = true;
        break;
      }
      end_ += n.value();
    }
    return success();
  }

  Status send_literal() { return send_literal_to(p_); }

  Status send_literal_to(std::size_t end) {
    if (end == lit_) return success();
    Status flushed = flush_copy();
    if (!flushed.ok()) return flushed;
    const std::string_view bytes(reinterpret_cast<const char*>(&buf_[lit_]), end - lit_);
    stats_.literal += bytes.size();
    ++stats_.data_ops;
    lit_ = end;
    return sink_.data(bytes);
  }

  Status add_copy(std::uint64_t offset, std::uint64_t length) {
    stats_.copied += length;
    if (copy_length_ != 0 && copy_offset_ + copy_length_ == offset) {
      copy_length_ += length;
      return success();
    }
    Status flushed = flush_copy();
    if (!flushed.ok()) return flushed;
    copy_offset_ = offset;
    copy_length_ = length;
    return success();
  }

  Status flush_copy() {
    if (copy_length_ == 0) return success();
    const std::uint64_t length = copy_length_;
    copy_length_ = 0;
    ++stats_.copy_ops;
    return sink_.copy(copy_offset_, length);
  }

  File& base_;
  File& target_;
  DeltaSink& sink_;
  BlockIndex index_;
  std::vector<unsigned char> buf_;  // the new file's bytes from lit_ on
  std::vector<unsigned char> base_buf_;
  std::size_t lit_ = 0;  // the pending literal bytes: [lit_, p_)
  std::size_t p_ = 0;    // the window's start
  std::size_t end_ = 0;  // the bytes read so far
  bool eof_ = false;
  std::uint64_t copy_offset_ = 0;  // a copy held back in case the next continues it
  std::uint64_t copy_length_ = 0;
  DeltaStats stats_;
};

}  // namespace

Result<DeltaStats> encode_delta(File& base, File& target, DeltaSink& sink) {
  return Encoder(base, target, sink).run();
}

}  // namespace bm::publish
