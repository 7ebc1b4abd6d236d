#include "publish/delta2_encoder.h"

#include <divsufsort.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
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

// Format 3's difference stream: runs of zeros in `runs`, the bytes between
// them in `changes`.
void split_runs(const std::string& diff, std::string& runs, std::string& changes) {
  runs.clear();
  changes.clear();
  std::size_t i = 0;
  while (i < diff.size()) {
    const std::size_t zeros_from = i;
    while (i < diff.size() && diff[i] == 0) ++i;
    const std::size_t bytes_from = i;
    while (i < diff.size() && diff[i] != 0) ++i;
    append_varint(runs, bytes_from - zeros_from);
    append_varint(runs, i - bytes_from);
    changes.append(diff, bytes_from, i - bytes_from);
  }
}

// Collects operations into segments and writes each, compressed, as soon as
// it is full.
class SegmentWriter {
 public:
  SegmentWriter(File& out, const Delta2Options& options)
      : out_(out),
        format_(options.format),
        levels_{options.level, options.difference_level, options.level},
        levels3_{options.level, options.runs_level, options.changes_level, options.level},
        dense_too_(options.dense_too) {}

  Status start() {
    cctx_.reset(ZSTD_createCCtx());
    if (!cctx_) return Error{"out of memory for the zstd encoder"};
    // The window the updater's decoder allows; a segment is never longer.
    // Each stream's size is in the segment's header; the frames need not
    // repeat it (a few bytes each, for every segment of every file).
    if (ZSTD_isError(ZSTD_CCtx_setParameter(cctx_.get(), ZSTD_c_windowLog, kDelta2WindowLog)) ||
        ZSTD_isError(ZSTD_CCtx_setParameter(cctx_.get(), ZSTD_c_contentSizeFlag, 0))) {
      return Error{"the zstd encoder refuses its settings"};
    }
    if (format_ == 3) {
      std::string head = kDelta3Magic;
      append_varint(head, 0);  // no transform
      return write(head.data(), head.size());
    }
    return write(kDelta2Magic, std::strlen(kDelta2Magic));
  }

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
      if (room == 0 || control_.size() + 30 > kDelta2SegmentControl) {
        Status flushed = flush();
        if (!flushed.ok()) return flushed;
        room = kDelta2SegmentOutput;
      }
      const std::uint64_t take_add = std::min(add, room);
      const std::uint64_t take_literal = std::min(literal_size, room - take_add);
      append_delta2_op(control_, seek, take_add, take_literal);
      diff_.append(reinterpret_cast<const char*>(diff), static_cast<std::size_t>(take_add));
      literal_.append(reinterpret_cast<const char*>(literal),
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
    if (control_.empty()) return success();
    if (format_ == 3) return flush3();
    Delta2SegmentHeader header;
    header.output = output();
    header.control = control_.size();
    header.diff = diff_.size();
    std::string frames;
    const std::string* streams[3] = {&control_, &diff_, &literal_};
    for (int i = 0; i < 3; ++i) {
      const std::string& s = *streams[i];
      if (s.empty()) continue;
      if (ZSTD_isError(ZSTD_CCtx_setParameter(cctx_.get(), ZSTD_c_compressionLevel, levels_[i]))) {
        return Error{"the zstd encoder refuses its level"};
      }
      const std::size_t at = frames.size();
      frames.resize(at + ZSTD_compressBound(s.size()));
      const std::size_t n =
          ZSTD_compress2(cctx_.get(), frames.data() + at, frames.size() - at, s.data(), s.size());
      if (ZSTD_isError(n)) return Error{std::string("zstd: ") + ZSTD_getErrorName(n)};
      frames.resize(at + n);
      header.packed[i] = n;
    }
    std::string head;
    append_delta2_segment_header(head, header);
    Status written = write(head.data(), head.size());
    if (written.ok()) written = write(frames.data(), frames.size());
    control_.clear();
    diff_.clear();
    literal_.clear();
    ++stats_.segments;
    return written;
  }

  Delta2Stats stats() const { return stats_; }

 private:
  std::uint64_t output() const { return diff_.size() + literal_.size(); }

  // Appends `s` to `frames` as one frame at `level`; gives its length, 0 for
  // an empty stream.
  Result<std::uint64_t> pack(std::string& frames, const std::string& s, int level) {
    if (s.empty()) return 0;
    if (ZSTD_isError(ZSTD_CCtx_setParameter(cctx_.get(), ZSTD_c_compressionLevel, level))) {
      return Error{"the zstd encoder refuses its level"};
    }
    const std::size_t at = frames.size();
    frames.resize(at + ZSTD_compressBound(s.size()));
    const std::size_t n =
        ZSTD_compress2(cctx_.get(), frames.data() + at, frames.size() - at, s.data(), s.size());
    if (ZSTD_isError(n)) return Error{std::string("zstd: ") + ZSTD_getErrorName(n)};
    frames.resize(at + n);
    return n;
  }

  // The differences go sparse, as runs of zeros and the changes between
  // them, unless that needs more than the decoder's room for runs or (when
  // asked to try) the whole difference as one change packs smaller.
  Status flush3() {
    Delta3SegmentHeader header;
    header.output = output();
    header.control = control_.size();
    header.diff = diff_.size();
    std::string frames;
    Result<std::uint64_t> n = pack(frames, control_, levels3_[0]);
    if (!n.ok()) return n.error_value();
    header.packed[0] = n.value();
    split_runs(diff_, runs_, changes_);
    std::string sparse;
    std::uint64_t sparse_packed[2] = {0, 0};
    const bool fits = runs_.size() <= kDelta3SegmentRuns;
    if (fits) {
      for (int i = 0; i < 2; ++i) {
        n = pack(sparse, i == 0 ? runs_ : changes_, levels3_[1 + i]);
        if (!n.ok()) return n.error_value();
        sparse_packed[i] = n.value();
      }
    }
    if (!fits || dense_too_) {
      std::string dense_runs;
      if (!diff_.empty()) {
        append_varint(dense_runs, 0);
        append_varint(dense_runs, diff_.size());
      }
      std::string dense;
      std::uint64_t dense_packed[2] = {0, 0};
      for (int i = 0; i < 2; ++i) {
        n = pack(dense, i == 0 ? dense_runs : diff_, i == 0 ? levels3_[1] : levels_[1]);
        if (!n.ok()) return n.error_value();
        dense_packed[i] = n.value();
      }
      if (!fits || dense.size() < sparse.size()) {
        runs_ = std::move(dense_runs);
        changes_ = diff_;
        sparse = std::move(dense);
        sparse_packed[0] = dense_packed[0];
        sparse_packed[1] = dense_packed[1];
      }
    }
    header.runs = runs_.size();
    header.changes = changes_.size();
    header.packed[1] = sparse_packed[0];
    header.packed[2] = sparse_packed[1];
    frames += sparse;
    n = pack(frames, literal_, levels3_[3]);
    if (!n.ok()) return n.error_value();
    header.packed[3] = n.value();
    std::string head;
    append_delta3_segment_header(head, header);
    Status written = write(head.data(), head.size());
    if (written.ok()) written = write(frames.data(), frames.size());
    control_.clear();
    diff_.clear();
    literal_.clear();
    ++stats_.segments;
    return written;
  }

  Status write(const void* data, std::size_t size) {
    stats_.bytes += size;
    return write_all(out_, data, size);
  }

  File& out_;
  const int format_;
  const int levels_[3];   // control, difference, literal
  const int levels3_[4];  // control, runs, changes, literal
  std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx_;
  std::string control_;
  std::string diff_;
  std::string literal_;
  const bool dense_too_;
  std::string runs_;  // format 3's, made from diff_ at the flush
  std::string changes_;
  std::uint64_t position_ = 0;  // the decoder's position in the base
  Delta2Stats stats_;
};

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

class Encoder {
 public:
  Encoder(File& base, File& target, File& out, const Delta2Options& options)
      : base_(base), target_(target), options_(options), writer_(out, options) {}

  Result<Delta2Stats> run() {
    Result<std::uint64_t> base_size = base_.size();
    if (!base_size.ok()) return with_context("read base: ", base_size.error_value());
    Result<std::uint64_t> target_size = target_.size();
    if (!target_size.ok()) return with_context("read new file: ", target_size.error_value());
    base_size_ = base_size.value();
    target_size_ = target_size.value();
    Status step = writer_.start();
    if (!step.ok()) return step.error_value();
    const std::uint64_t piece = std::max<std::uint64_t>(options_.new_piece, 1);
    for (std::uint64_t at = 0; at < target_size_; at += piece) {
      const std::uint64_t length = std::min(piece, target_size_ - at);
      step = load_window(at, length);
      if (step.ok()) step = load_piece(at, length);
      if (step.ok()) step = match_piece();
      if (!step.ok()) return step.error_value();
    }
    step = writer_.flush();
    if (!step.ok()) return step.error_value();
    return writer_.stats();
  }

 private:
  // The base's window for the new piece at `at`: the whole base when it
  // fits, else a window around the piece's relative place in the base.
  Status load_window(std::uint64_t at, std::uint64_t length) {
    const std::uint64_t window = std::min(base_size_, options_.base_window);
    std::uint64_t start = 0;
    if (window < base_size_) {
      const double place = static_cast<double>(at) / static_cast<double>(target_size_);
      const auto centre = static_cast<std::uint64_t>(place * static_cast<double>(base_size_));
      const std::uint64_t margin = (window - std::min(window, length)) / 2;
      start = std::min(centre - std::min(centre, margin), base_size_ - window);
    }
    if (indexed_ && start == window_start_ && window == window_.size()) return success();
    indexed_ = false;
    window_start_ = start;
    index_.clear();
    window_.assign(static_cast<std::size_t>(window), 0);
    Status read = read_range(base_, start, window_.data(), window_.size());
    if (!read.ok()) return with_context("read base: ", read.error_value());
    Status built = index_.build(window_);
    if (!built.ok()) return built;
    indexed_ = true;
    return success();
  }

  Status load_piece(std::uint64_t at, std::uint64_t length) {
    piece_.assign(static_cast<std::size_t>(length), 0);
    Status read = read_range(target_, at, piece_.data(), piece_.size());
    if (!read.ok()) return with_context("read new file: ", read.error_value());
    return success();
  }

  // Emits the new bytes [from, from + add + literal) of the piece: `add` of
  // them against the window from `old_at`, the rest literal.
  Status emit(std::int64_t from, std::int64_t old_at, std::int64_t add, std::int64_t literal) {
    diff_.resize(static_cast<std::size_t>(add));
    for (std::int64_t i = 0; i < add; ++i) {
      diff_[static_cast<std::size_t>(i)] =
          static_cast<unsigned char>(piece_[static_cast<std::size_t>(from + i)] -
                                     window_[static_cast<std::size_t>(old_at + i)]);
    }
    const std::uint64_t at = add > 0 ? window_start_ + static_cast<std::uint64_t>(old_at) : 0;
    return writer_.op(at, diff_.data(), static_cast<std::uint64_t>(add), piece_.data() + from + add,
                      static_cast<std::uint64_t>(literal));
  }

  Status match_piece();

  File& base_;
  File& target_;
  const Delta2Options& options_;
  SegmentWriter writer_;
  std::uint64_t base_size_ = 0;
  std::uint64_t target_size_ = 0;
  Bytes window_;
  SuffixIndex index_;
  std::uint64_t window_start_ = 0;
  bool indexed_ = false;
  Bytes piece_;
  Bytes diff_;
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
Status Encoder::match_piece() {
  const auto old_size = static_cast<std::int64_t>(window_.size());
  const auto new_size = static_cast<std::int64_t>(piece_.size());
  const unsigned char* old = window_.data();
  const unsigned char* nw = piece_.data();
  if (old_size == 0) return emit(0, 0, 0, new_size);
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
    Status emitted = emit(last_scan, last_pos, lenf, (scan - lenb) - (last_scan + lenf));
    if (!emitted.ok()) return emitted;
    last_scan = scan - lenb;
    last_pos = pos - lenb;
    last_offset = pos - scan;
  }
  return success();
}

}  // namespace

Result<Delta2Stats> encode_delta2(File& base, File& target, File& out,
                                  const Delta2Options& options) {
  return Encoder(base, target, out, options).run();
}

}  // namespace bm::publish
