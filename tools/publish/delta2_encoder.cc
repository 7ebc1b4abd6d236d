#include "publish/delta2_encoder.h"

#include <divsufsort.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "package/delta2.h"

namespace bm::publish {

namespace {

using Bytes = std::vector<unsigned char>;

// A match at least this long is followed, not searched again (see match_piece).
constexpr std::int64_t kFollowLength = 64;

struct CCtxFree {
  void operator()(ZSTD_CCtx* cctx) const { ZSTD_freeCCtx(cctx); }
};

Status read_range(File& f, std::uint64_t offset, unsigned char* out, std::size_t size) {
  Status moved = f.seek(offset);
  if (!moved.ok()) return moved;
  Result<std::size_t> got = read_up_to(f, out, size);
  if (!got.ok()) return got.error_value();
  return got.value() == size ? success() : Status(Error{"the file ended early"});
}

}  // namespace

// Collects operations into segments and hands each over as soon as it is
// full.
class Delta2SegmentWriter {
 public:
  explicit Delta2SegmentWriter(Delta2SegmentSink sink) : sink_(std::move(sink)) {}

  // The new bytes from base position `at`: `add` of them the base's plus
  // `diff`, then `literal` ones as they are.
  Status op(std::uint64_t at, const unsigned char* diff, std::uint64_t add,
            const unsigned char* literal, std::uint64_t literal_size) {
    if (add == 0 && literal_size == 0) return success();
    // Only an addition reads the base, so only it moves the position.
    auto seek = add > 0 ? static_cast<std::int64_t>(at - position_) : 0;
    if (add > 0) position_ = at + add;
    while (add + literal_size > 0) {
      std::uint64_t room = kDelta2SegmentOutput - output();
      // Three varints of at most 10 bytes each.
      if (room == 0 || segment_.control.size() + 30 > kDelta2SegmentControl) {
        Status flushed = flush();
        if (!flushed.ok()) return flushed;
        room = kDelta2SegmentOutput;
      }
      const std::uint64_t take_add = std::min(add, room);
      const std::uint64_t take_literal = std::min(literal_size, room - take_add);
      append_delta2_op(segment_.control, seek, take_add, take_literal);
      segment_.diff.append(reinterpret_cast<const char*>(diff), static_cast<std::size_t>(take_add));
      segment_.literal.append(reinterpret_cast<const char*>(literal),
                              static_cast<std::size_t>(take_literal));
      stats_.added += take_add;
      stats_.literal += take_literal;
      diff += take_add;
      add -= take_add;
      literal += take_literal;
      literal_size -= take_literal;
      seek = 0;
    }
    return success();
  }

  Status flush() {
    if (segment_.control.empty()) return success();
    Delta2Segment full = std::move(segment_);
    segment_ = Delta2Segment{};
    segment_.index = ++stats_.segments;
    return sink_(std::move(full));
  }

  Delta2Stats stats() const { return stats_; }

 private:
  std::uint64_t output() const { return segment_.diff.size() + segment_.literal.size(); }

  Delta2SegmentSink sink_;
  Delta2Segment segment_;
  std::uint64_t position_ = 0;  // the decoder's position in the base
  Delta2Stats stats_;           // but its bytes
};

namespace {

// How long `a` and `b` agree from `from` on (they agree before it), a word
// at a time.
std::int64_t match_length(const unsigned char* a, std::int64_t a_size, const unsigned char* b,
                          std::int64_t b_size, std::int64_t from = 0) {
  const std::int64_t most = std::min(a_size, b_size);
  std::int64_t i = from;
  while (i + 8 <= most) {
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x != y) break;
    i += 8;
  }
  while (i < most && a[i] == b[i]) ++i;
  return i;
}

// The suffix array of a base window and, per pair of leading bytes, where
// the suffixes that start with them lie in it: a search starts in that range
// instead of the whole array, which spares most of its cache misses.
class SuffixIndex {
 public:
  Status build(const Bytes& base) {
    base_ = &base;
    sa_.assign(base.size(), 0);
    pairs_.assign(kPairs + 1, 0);
    if (base.empty()) return success();
    if (divsufsort(base.data(), sa_.data(), static_cast<saidx_t>(base.size())) != 0) {
      return Error{"the suffix array could not be built"};
    }
    // The one-byte suffix (the last) sorts first among those of its byte.
    std::vector<std::int64_t> count(kPairs, 0);
    for (std::size_t i = 0; i + 1 < base.size(); ++i) ++count[pair_at(base.data() + i)];
    const unsigned last = base.back();
    std::int64_t at = 0;
    for (unsigned k = 0; k < kPairs; ++k) {
      if ((k & 0xff) == 0 && (k >> 8) == last) ++at;
      pairs_[k] = at;
      at += count[k];
    }
    pairs_[kPairs] = at;
    return success();
  }

  // The longest match of `target` in the base; gives its length and sets
  // `pos`. The binary search keeps how far the target agrees with both ends
  // of the range: every suffix between them agrees at least as far as the
  // shorter, so no comparison starts over.
  std::int64_t search(const unsigned char* target, std::int64_t target_size,
                      std::int64_t& pos) const {
    const auto base_size = static_cast<std::int64_t>(base_->size());
    const unsigned char* old = base_->data();
    std::int64_t st = 0;
    std::int64_t en = base_size - 1;
    if (target_size >= 2) {
      const unsigned k = pair_at(target);
      if (pairs_[k + 1] > pairs_[k]) {
        st = pairs_[k];
        en = pairs_[k + 1] - 1;
      }
    }
    const auto suffix = [&](std::int64_t i) {
      return std::int64_t{sa_[static_cast<std::size_t>(i)]};
    };
    std::int64_t st_len =
        match_length(old + suffix(st), base_size - suffix(st), target, target_size);
    std::int64_t en_len =
        match_length(old + suffix(en), base_size - suffix(en), target, target_size);
    while (en - st >= 2) {
      const std::int64_t mid = st + (en - st) / 2;
      const std::int64_t at = suffix(mid);
      const std::int64_t n =
          match_length(old + at, base_size - at, target, target_size, std::min(st_len, en_len));
      // The suffix sorts before the target when it is a proper prefix of it
      // or its first differing byte is smaller.
      if (n < target_size && (n == base_size - at || old[at + n] < target[n])) {
        st = mid;
        st_len = n;
      } else {
        en = mid;
        en_len = n;
      }
    }
    if (st_len > en_len) {
      pos = suffix(st);
      return st_len;
    }
    pos = suffix(en);
    return en_len;
  }

  void clear() {
    sa_.clear();
    sa_.shrink_to_fit();
  }

 private:
  static constexpr unsigned kPairs = 1u << 16;
  static unsigned pair_at(const unsigned char* p) { return (unsigned{p[0]} << 8) | p[1]; }

  const Bytes* base_ = nullptr;
  std::vector<saidx_t> sa_;
  std::vector<std::int64_t> pairs_;  // kPairs + 1 starts
};

// Matches the pieces of one part of a delta: reads the part's window of the
// base, indexes it, and turns each piece of the new file into operations.
class PartMatcher {
 public:
  PartMatcher(File& base, File& target, const Delta2Part& part)
      : base_(base), target_(target), part_(part) {}

  Status load_window() {
    window_.assign(static_cast<std::size_t>(part_.window_size), 0);
    Status read = read_range(base_, part_.window_start, window_.data(), window_.size());
    if (!read.ok()) return with_context("read base: ", read.error_value());
    return index_.build(window_);
  }

  Status load_piece(std::uint64_t at, std::uint64_t length) {
    piece_.assign(static_cast<std::size_t>(length), 0);
    Status read = read_range(target_, at, piece_.data(), piece_.size());
    if (!read.ok()) return with_context("read new file: ", read.error_value());
    return success();
  }

  void match_piece(Delta2Piece& out);

 private:
  // Keeps the new bytes [from, from + add + literal) of the piece: `add` of
  // them against the window from `old_at`, the rest literal.
  void emit(std::int64_t from, std::int64_t old_at, std::int64_t add, std::int64_t literal) {
    if (add == 0 && literal == 0) return;
    Delta2Piece& out = *out_;
    const std::size_t at = out.bytes.size();
    out.bytes.resize(at + static_cast<std::size_t>(add + literal));
    unsigned char* diff = out.bytes.data() + at;
    for (std::int64_t i = 0; i < add; ++i) {
      diff[i] = static_cast<unsigned char>(piece_[static_cast<std::size_t>(from + i)] -
                                           window_[static_cast<std::size_t>(old_at + i)]);
    }
    std::memcpy(diff + add, piece_.data() + from + add, static_cast<std::size_t>(literal));
    out.ops.push_back(
        Delta2Op{add > 0 ? part_.window_start + static_cast<std::uint64_t>(old_at) : 0,
                 static_cast<std::uint64_t>(add), static_cast<std::uint64_t>(literal)});
  }

  File& base_;
  File& target_;
  const Delta2Part& part_;
  Bytes window_;
  SuffixIndex index_;
  Bytes piece_;
  Delta2Piece* out_ = nullptr;
};

// A match grown beside an exact one: `length` new bytes from `at` against
// the old ones from `old_at`, most of them equal.
struct Span {
  std::int64_t at;
  std::int64_t old_at;
  std::int64_t length;
};

// How far the match at (at, old_at) grows forwards, short of new byte `end`:
// the length where agreeing bytes most outnumber the others.
std::int64_t grow_forwards(const unsigned char* old, std::int64_t old_size, const unsigned char* nw,
                           std::int64_t at, std::int64_t old_at, std::int64_t end) {
  std::int64_t same = 0;
  std::int64_t best = 0;
  std::int64_t length = 0;
  for (std::int64_t i = 0; at + i < end && old_at + i < old_size;) {
    if (old[old_at + i] == nw[at + i]) ++same;
    ++i;
    if (same * 2 - i > best * 2 - length) {
      best = same;
      length = i;
    }
  }
  return length;
}

// How far the match at (at, old_at) grows backwards, not below new byte
// `floor`, by the same measure.
std::int64_t grow_backwards(const unsigned char* old, const unsigned char* nw, std::int64_t at,
                            std::int64_t old_at, std::int64_t floor) {
  std::int64_t same = 0;
  std::int64_t best = 0;
  std::int64_t length = 0;
  for (std::int64_t i = 1; at >= floor + i && old_at >= i; ++i) {
    if (old[old_at - i] == nw[at - i]) ++same;
    if (same * 2 - i > best * 2 - length) {
      best = same;
      length = i;
    }
  }
  return length;
}

// Where the earlier match grown forwards and the later one grown backwards
// overlap, moves the border to where the most bytes agree with their own
// match; `later.length` counts back from `later.at`.
void split_overlap(const unsigned char* old, const unsigned char* nw, Span& earlier, Span& later) {
  const std::int64_t overlap = (earlier.at + earlier.length) - (later.at - later.length);
  if (overlap <= 0) return;
  std::int64_t score = 0;
  std::int64_t best = 0;
  std::int64_t split = 0;
  for (std::int64_t i = 0; i < overlap; ++i) {
    const std::int64_t e = earlier.length - overlap + i;
    if (nw[earlier.at + e] == old[earlier.old_at + e]) ++score;
    const std::int64_t l = later.length - i;
    if (nw[later.at - l] == old[later.old_at - l]) --score;
    if (score > best) {
      best = score;
      split = i + 1;
    }
  }
  earlier.length += split - overlap;
  later.length -= split;
}

// The matching: at each place, the longest exact match in the window; it is
// taken when it beats, by more than 8 bytes, what the current alignment (the
// last match's offset) already gets right over the same stretch. Between
// two taken matches, the earlier one grows forwards and the later one
// backwards as long as at least half of the bytes agree, and the rest is
// literal.
void PartMatcher::match_piece(Delta2Piece& out) {
  out_ = &out;
  const auto old_size = static_cast<std::int64_t>(window_.size());
  const auto new_size = static_cast<std::int64_t>(piece_.size());
  const unsigned char* old = window_.data();
  const unsigned char* nw = piece_.data();
  if (old_size == 0) {
    emit(0, 0, 0, new_size);
    return;
  }
  std::int64_t scan = 0;
  std::int64_t len = 0;
  std::int64_t pos = 0;
  std::int64_t last_scan = 0;
  std::int64_t last_pos = 0;
  std::int64_t last_offset = 0;
  while (scan < new_size) {
    std::int64_t old_score = 0;
    std::int64_t scsc = scan += len;
    bool follow = false;
    for (; scan < new_size; ++scan) {
      // A long match that was not taken goes on one byte shorter at the
      // next place; searching again there would cost its length each time.
      if (follow) {
        ++pos;
        --len;
      } else {
        len = index_.search(nw + scan, new_size - scan, pos);
      }
      for (; scsc < scan + len; ++scsc) {
        const std::int64_t o = scsc + last_offset;
        if (o >= 0 && o < old_size && old[o] == nw[scsc]) ++old_score;
      }
      if ((len == old_score && len != 0) || len > old_score + 8) break;
      const std::int64_t o = scan + last_offset;
      if (o >= 0 && o < old_size && old[o] == nw[scan]) --old_score;
      follow = len > kFollowLength;
    }
    if (len == old_score && scan != new_size) continue;

    Span grown{last_scan, last_pos, grow_forwards(old, old_size, nw, last_scan, last_pos, scan)};
    Span next{scan, pos, scan < new_size ? grow_backwards(old, nw, scan, pos, last_scan) : 0};
    split_overlap(old, nw, grown, next);
    const std::int64_t lenf = grown.length;
    const std::int64_t lenb = next.length;
    emit(last_scan, last_pos, lenf, (scan - lenb) - (last_scan + lenf));
    last_scan = scan - lenb;
    last_pos = pos - lenb;
    last_offset = pos - scan;
  }
}

}  // namespace

std::vector<Delta2Part> delta2_parts(std::uint64_t base_size, std::uint64_t target_size,
                                     const Delta2Options& options) {
  std::vector<Delta2Part> parts;
  const std::uint64_t piece = std::max<std::uint64_t>(options.new_piece, 1);
  const std::uint64_t window = std::min(base_size, options.base_window);
  for (std::uint64_t at = 0, index = 0; at < target_size; at += piece, ++index) {
    const std::uint64_t length = std::min(piece, target_size - at);
    // The whole base when it fits, else a window around the piece's
    // relative place in the base.
    std::uint64_t start = 0;
    if (window < base_size) {
      const double place = static_cast<double>(at) / static_cast<double>(target_size);
      const auto centre = static_cast<std::uint64_t>(place * static_cast<double>(base_size));
      const std::uint64_t margin = (window - std::min(window, length)) / 2;
      start = std::min(centre - std::min(centre, margin), base_size - window);
    }
    if (!parts.empty() && parts.back().window_start == start) {
      ++parts.back().pieces;
      continue;
    }
    parts.push_back(Delta2Part{start, window, index, 1, piece, target_size});
  }
  return parts;
}

std::uint64_t delta2_part_memory(const Delta2Part& part) {
  const std::uint64_t piece = std::min(part.piece, part.target_size);
  // The window, its suffix array and pair table, the piece, its operations
  // as they are made (about its size), and the index's counting table.
  return part.window_size * (1 + sizeof(saidx_t)) + 2 * piece + (std::uint64_t{1} << 20) * 2;
}

std::uint64_t Delta2Piece::memory() const {
  return bytes.capacity() + ops.capacity() * sizeof(Delta2Op);
}

Status match_delta2_part(File& base, File& target, const Delta2Part& part,
                         const std::function<Status(Delta2Piece)>& done) {
  PartMatcher matcher(base, target, part);
  Status step = matcher.load_window();
  if (!step.ok()) return step;
  for (std::uint64_t i = 0; i < part.pieces; ++i) {
    const std::uint64_t index = part.first_piece + i;
    const std::uint64_t at = index * part.piece;
    const std::uint64_t length = std::min(part.piece, part.target_size - at);
    step = matcher.load_piece(at, length);
    if (!step.ok()) return step;
    Delta2Piece out;
    out.index = index;
    // Every new byte of the piece is kept once, as a difference or as it is.
    out.bytes.reserve(static_cast<std::size_t>(length));
    matcher.match_piece(out);
    out.ops.shrink_to_fit();
    step = done(std::move(out));
    if (!step.ok()) return step;
  }
  return success();
}

std::uint64_t Delta2Segment::memory() const {
  return control.capacity() + diff.capacity() + literal.capacity();
}

Result<std::string> compress_delta2_segment(const Delta2Segment& segment,
                                            const Delta2Options& options) {
  // An encoder of its own (about 5.5 MiB at level 19), made in a fraction
  // of the time a full segment takes and gone with the segment, so that no
  // idle worker holds one.
  std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx(ZSTD_createCCtx());
  if (!cctx) return Error{"out of memory for the zstd encoder"};
  // The window the updater's decoder allows; a segment is never longer.
  // Each stream's size is in the segment's header; the frames need not
  // repeat it (a few bytes each, for every segment of every file).
  if (ZSTD_isError(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_windowLog, kDelta2WindowLog)) ||
      ZSTD_isError(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_contentSizeFlag, 0))) {
    return Error{"the zstd encoder refuses its settings"};
  }
  Delta2SegmentHeader header;
  header.output = segment.diff.size() + segment.literal.size();
  header.control = segment.control.size();
  header.diff = segment.diff.size();
  const std::string* streams[3] = {&segment.control, &segment.diff, &segment.literal};
  const int levels[3] = {options.level, options.difference_level, options.level};
  std::string frames;
  for (int i = 0; i < 3; ++i) {
    const std::string& s = *streams[i];
    if (s.empty()) continue;
    if (ZSTD_isError(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, levels[i]))) {
      return Error{"the zstd encoder refuses its level"};
    }
    const std::size_t at = frames.size();
    frames.resize(at + ZSTD_compressBound(s.size()));
    const std::size_t n =
        ZSTD_compress2(cctx.get(), frames.data() + at, frames.size() - at, s.data(), s.size());
    if (ZSTD_isError(n)) return Error{std::string("zstd: ") + ZSTD_getErrorName(n)};
    frames.resize(at + n);
    header.packed[i] = n;
  }
  std::string packed;
  append_delta2_segment_header(packed, header);
  return packed + frames;
}

std::string_view delta2_magic() { return kDelta2Magic; }

Delta2Writer::Delta2Writer(Delta2SegmentSink sink)
    : writer_(std::make_unique<Delta2SegmentWriter>(std::move(sink))) {}

Delta2Writer::~Delta2Writer() = default;

Status Delta2Writer::write(const Delta2Piece& piece) {
  const unsigned char* bytes = piece.bytes.data();
  for (const Delta2Op& op : piece.ops) {
    Status written = writer_->op(op.at, bytes, op.add, bytes + op.add, op.literal);
    if (!written.ok()) return written;
    bytes += op.add + op.literal;
  }
  return success();
}

Result<Delta2Stats> Delta2Writer::finish() {
  Status flushed = writer_->flush();
  if (!flushed.ok()) return flushed.error_value();
  return writer_->stats();
}

Result<Delta2Stats> encode_delta2(File& base, File& target, File& out,
                                  const Delta2Options& options) {
  Result<std::uint64_t> base_size = base.size();
  if (!base_size.ok()) return with_context("read base: ", base_size.error_value());
  Result<std::uint64_t> target_size = target.size();
  if (!target_size.ok()) return with_context("read new file: ", target_size.error_value());
  std::uint64_t bytes = delta2_magic().size();
  Status step = write_all(out, delta2_magic().data(), delta2_magic().size());
  if (!step.ok()) return step.error_value();
  Delta2Writer writer([&](const Delta2Segment& segment) {
    Result<std::string> packed = compress_delta2_segment(segment, options);
    if (!packed.ok()) return Status(packed.error_value());
    bytes += packed.value().size();
    return write_all(out, packed.value().data(), packed.value().size());
  });
  for (const Delta2Part& part : delta2_parts(base_size.value(), target_size.value(), options)) {
    step = match_delta2_part(base, target, part,
                             [&](const Delta2Piece& piece) { return writer.write(piece); });
    if (!step.ok()) return step.error_value();
  }
  Result<Delta2Stats> stats = writer.finish();
  if (stats.ok()) stats.value().bytes = bytes;
  return stats;
}

}  // namespace bm::publish
