#include "publish/delta2_encoder.h"

#include <divsufsort.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "package/code_references.h"
#include "package/delta2.h"
#include "publish/exe_layout.h"
#include "publish/rebuild_reads.h"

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

// The transform's moves as the delta's header has them, before their frame.
std::string moves_stream(const std::vector<AddressMove>& moves) {
  std::string out;
  append_varint(out, moves.size());
  std::uint64_t from = 0;
  std::int64_t by = 0;
  for (const AddressMove& m : moves) {
    append_varint(out, m.from - from);
    const std::int64_t change = m.by - by;
    append_varint(out, change < 0 ? 2 * static_cast<std::uint64_t>(-change) - 1
                                  : 2 * static_cast<std::uint64_t>(change));
    from = m.from;
    by = m.by;
  }
  return out;
}

}  // namespace

// Collects operations into segments and hands each over as soon as it is
// full.
class Delta2SegmentWriter {
 public:
  explicit Delta2SegmentWriter(Delta2SegmentSink sink) : sink_(std::move(sink)) {}

  void predict(const CodeTransform* transform, const unsigned char* base) {
    transform_ = transform;
    base_ = base;
  }

  void limit_reads(std::uint64_t source_size) { reads_.emplace(source_size); }

  // The new bytes from base position `at`: `add` of them the base's plus
  // `diff`, then `literal` ones as they are. `news` holds the addition's
  // new bytes, when the matching kept them.
  Status op(std::uint64_t at, const unsigned char* diff, std::uint64_t add,
            const unsigned char* news, const unsigned char* literal, std::uint64_t literal_size) {
    while (add + literal_size > 0) {
      std::uint64_t room = kDelta2SegmentOutput - output();
      // Three varints of at most 10 bytes each.
      if (room == 0 || segment_.control.size() + 30 > kDelta2SegmentControl) {
        Status flushed = flush();
        if (!flushed.ok()) return flushed;
        room = kDelta2SegmentOutput;
      }
      std::uint64_t take_add = std::min(add, room);
      // The updater reads each piece of an addition as the segments cut
      // it. One it cannot afford goes literal, the rest of it with it; a
      // long one always pays for itself, as the allowance never runs out
      // before an addition.
      if (take_add > 0 && reads_ &&
          !reads_->add(at, take_add, stats_.added + stats_.literal + take_add, news == nullptr)) {
        spill_.assign(news, news + add);
        spill_.insert(spill_.end(), literal, literal + literal_size);
        literal = spill_.data();
        literal_size += add;
        stats_.replanned += add;
        add = 0;
        take_add = 0;
      }
      const std::uint64_t take_literal = std::min(literal_size, room - take_add);
      // Only an addition reads the base, so only it moves the position.
      const auto seek = take_add > 0 ? static_cast<std::int64_t>(at - position_) : 0;
      if (take_add > 0) position_ = at + take_add;
      append_delta2_op(segment_.control, seek, take_add, take_literal);
      segment_.diff.append(reinterpret_cast<const char*>(diff), static_cast<std::size_t>(take_add));
      if (transform_ != nullptr && take_add > 0) predict_chunk(at, diff, take_add);
      at += take_add;
      segment_.literal.append(reinterpret_cast<const char*>(literal),
                              static_cast<std::size_t>(take_literal));
      stats_.added += take_add;
      stats_.literal += take_literal;
      diff += take_add;
      if (news != nullptr) news += take_add;
      add -= take_add;
      literal += take_literal;
      literal_size -= take_literal;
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

  // The decoder predicts each addition as it finds it in the control
  // stream: one operation's bytes at a time, as the segment cut them.
  void predict_chunk(std::uint64_t at, const unsigned char* diff, std::uint64_t add) {
    const unsigned char* old = base_ + at;
    predicted_.assign(old, old + add);
    predict_references(*transform_, at, predicted_.data(), predicted_.size());
    const std::size_t from = segment_.predicted.size();
    segment_.predicted.resize(from + static_cast<std::size_t>(add));
    for (std::size_t i = 0; i < add; ++i) {
      const auto nw = static_cast<unsigned char>(old[i] + diff[i]);
      segment_.predicted[from + i] = static_cast<char>(nw - predicted_[i]);
    }
  }

  Delta2SegmentSink sink_;
  const CodeTransform* transform_ = nullptr;
  const unsigned char* base_ = nullptr;
  std::vector<unsigned char> predicted_;
  std::optional<RebuildReads> reads_;
  std::vector<unsigned char> spill_;  // an addition gone literal, and the literal after it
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
    // Each pair's count, then, in the same place, where its suffixes start;
    // the one-byte suffix (the last) sorts first among those of its byte.
    for (std::size_t i = 0; i + 1 < base.size(); ++i) ++pairs_[pair_at(base.data() + i)];
    const unsigned last = base.back();
    saidx_t at = 0;
    for (unsigned k = 0; k < kPairs; ++k) {
      if ((k & 0xff) == 0 && (k >> 8) == last) ++at;
      const saidx_t count = pairs_[k];
      pairs_[k] = at;
      at += count;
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
  std::vector<saidx_t> pairs_;  // kPairs + 1 starts
};

// A part's window and its suffix index, shared by the spans' matchers.
class WindowIndex : public Delta2Index {
 public:
  Status load(File& base, const Delta2Part& part) {
    window_start_ = part.window_start;
    window_.assign(static_cast<std::size_t>(part.window_size), 0);
    Status read = read_range(base, part.window_start, window_.data(), window_.size());
    if (!read.ok()) return with_context("read base: ", read.error_value());
    return index_.build(window_);
  }

  std::uint64_t window_start() const { return window_start_; }
  const Bytes& window() const { return window_; }
  const SuffixIndex& index() const { return index_; }

 private:
  std::uint64_t window_start_ = 0;
  Bytes window_;
  SuffixIndex index_;
};

// Turns one span of the new file into operations against a part's window.
class SpanMatcher {
 public:
  explicit SpanMatcher(const WindowIndex& index)
      : index_(index.index()), window_(index.window()), window_start_(index.window_start()) {}

  // Reads the span and the `lead` bytes before it, which are matched only
  // to find the alignment the span starts with.
  Status load_span(File& target, std::uint64_t at, std::uint64_t length, std::uint64_t lead) {
    lead_ = static_cast<std::int64_t>(lead);
    piece_.assign(static_cast<std::size_t>(lead + length), 0);
    Status read = read_range(target, at - lead, piece_.data(), piece_.size());
    if (!read.ok()) return with_context("read new file: ", read.error_value());
    return success();
  }

  void match_piece(Delta2Piece& out);

 private:
  // Keeps the new bytes [from, from + add + literal) of the span: `add` of
  // them against the window from `old_at`, the rest literal.
  void emit(std::int64_t from, std::int64_t old_at, std::int64_t add, std::int64_t literal) {
    if (from < lead_) {
      const std::int64_t skip_add = std::min(lead_ - from, add);
      from += skip_add;
      old_at += skip_add;
      add -= skip_add;
      const std::int64_t skip_literal = std::min(lead_ - from, literal);
      from += skip_literal;
      literal -= skip_literal;
    }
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
    if (add > 0 && static_cast<std::uint64_t>(add) < kDelta2ShortAdd) {
      out.short_adds.insert(out.short_adds.end(), piece_.begin() + from,
                            piece_.begin() + from + add);
    }
    out.ops.push_back(Delta2Op{add > 0 ? window_start_ + static_cast<std::uint64_t>(old_at) : 0,
                               static_cast<std::uint64_t>(add),
                               static_cast<std::uint64_t>(literal)});
  }

  const SuffixIndex& index_;
  const Bytes& window_;
  const std::uint64_t window_start_;
  std::int64_t lead_ = 0;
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
void SpanMatcher::match_piece(Delta2Piece& out) {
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
  const std::uint64_t span = std::clamp<std::uint64_t>(options.match_span, 1, piece);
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
    const std::uint64_t spans = (length + span - 1) / span;
    if (!parts.empty() && parts.back().window_start == start) {
      ++parts.back().pieces;
      parts.back().spans += spans;
      continue;
    }
    const std::uint64_t first_span =
        parts.empty() ? 0 : parts.back().first_span + parts.back().spans;
    parts.push_back(Delta2Part{start, window, index, 1, piece, target_size, span, first_span, spans,
                               options.match_lead});
  }
  return parts;
}

Delta2Span delta2_span(const Delta2Part& part, std::uint64_t k) {
  // Every piece but the file's last is whole, so each has as many spans.
  const std::uint64_t per_piece = (part.piece + part.span - 1) / part.span;
  const std::uint64_t piece = part.first_piece + k / per_piece;
  const std::uint64_t piece_end = std::min((piece + 1) * part.piece, part.target_size);
  const std::uint64_t at = piece * part.piece + (k % per_piece) * part.span;
  return Delta2Span{part.first_span + k, at, std::min(part.span, piece_end - at)};
}

std::uint64_t delta2_index_memory(const Delta2Part& part) {
  // The window, its suffix array and pair table, and the index's counting
  // table.
  return part.window_size * (1 + sizeof(saidx_t)) + (std::uint64_t{1} << 20) * 2;
}

std::uint64_t delta2_span_memory(const Delta2Part& part) {
  // The span with its lead, and its operations as they are made (about its
  // size; the short additions' new bytes are a small part of it but where
  // matches are short and scattered).
  return 2 * std::min({part.span, part.piece, part.target_size}) + part.lead;
}

std::uint64_t delta2_part_memory(const Delta2Part& part) {
  return delta2_index_memory(part) + delta2_span_memory(part);
}

std::uint64_t Delta2Piece::memory() const {
  return bytes.capacity() + short_adds.capacity() + ops.capacity() * sizeof(Delta2Op);
}

Result<std::unique_ptr<Delta2Index>> index_delta2_part(File& base, const Delta2Part& part) {
  auto index = std::make_unique<WindowIndex>();
  Status loaded = index->load(base, part);
  if (!loaded.ok()) return loaded.error_value();
  return std::unique_ptr<Delta2Index>(std::move(index));
}

Result<Delta2Piece> match_delta2_span(const Delta2Index& index, File& target,
                                      const Delta2Part& part, std::uint64_t k) {
  const Delta2Span span = delta2_span(part, k);
  SpanMatcher matcher(static_cast<const WindowIndex&>(index));
  const std::uint64_t piece_start = span.at - span.at % part.piece;
  const std::uint64_t lead = std::min(part.lead, span.at - piece_start);
  Status step = matcher.load_span(target, span.at, span.length, lead);
  if (!step.ok()) return step.error_value();
  Delta2Piece out;
  out.index = span.index;
  // Every new byte of the span is kept once, as a difference or as it is.
  out.bytes.reserve(static_cast<std::size_t>(span.length));
  matcher.match_piece(out);
  out.ops.shrink_to_fit();
  return out;
}

Status match_delta2_part(File& base, File& target, const Delta2Part& part,
                         const std::function<Status(Delta2Piece)>& done) {
  Result<std::unique_ptr<Delta2Index>> index = index_delta2_part(base, part);
  if (!index.ok()) return index.error_value();
  for (std::uint64_t k = 0; k < part.spans; ++k) {
    Result<Delta2Piece> piece = match_delta2_span(*index.value(), target, part, k);
    if (!piece.ok()) return piece.error_value();
    Status step = done(std::move(piece.value()));
    if (!step.ok()) return step;
  }
  return success();
}

std::uint64_t Delta2Segment::memory() const {
  return control.capacity() + diff.capacity() + literal.capacity() + predicted.capacity();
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

namespace {

// Format 3 tries a segment's differences as one change where its runs
// stream is more than 1/kDenseRuns of them.
constexpr std::size_t kDenseRuns = 16;

// Format 4's segment of one addition with its differences inline, when the
// segment is that: one operation, no seek, no literal bytes.
std::optional<std::string> inline_addition(const Delta2Segment& segment, const std::string& diff,
                                           std::uint64_t against) {
  if (!segment.literal.empty() || diff.empty()) return std::nullopt;
  std::string only;
  append_delta2_op(only, 0, diff.size(), 0);
  if (segment.control != only) return std::nullopt;
  std::string out;
  append_varint(out, against | 2);
  append_varint(out, diff.size());
  append_inline_differences(out, diff);
  return out;
}

// Compresses format 3's streams with one encoder of its own.
class Delta3Packer {
 public:
  explicit Delta3Packer(const Delta2Options& options) : options_(options) {}

  Status start() {
    cctx_.reset(ZSTD_createCCtx());
    if (!cctx_) return Error{"out of memory for the zstd encoder"};
    if (ZSTD_isError(ZSTD_CCtx_setParameter(cctx_.get(), ZSTD_c_windowLog, kDelta2WindowLog)) ||
        ZSTD_isError(ZSTD_CCtx_setParameter(cctx_.get(), ZSTD_c_contentSizeFlag, 0))) {
      return Error{"the zstd encoder refuses its settings"};
    }
    return success();
  }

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

  // A segment's differences as format 3 codes them: runs of zeros and the
  // changes between them, unless that needs more than the decoder's room
  // for runs or (when asked to try) the whole difference as one change
  // packs smaller. Appends the two frames to `frames`.
  Status pack_differences(const std::string& diff, std::string& runs, std::string& changes,
                          std::string& frames, std::uint64_t packed[2]) {
    split_delta3_differences(diff, runs, changes);
    std::string sparse;
    const bool fits = runs.size() <= kDelta3SegmentRuns;
    if (fits) {
      for (int i = 0; i < 2; ++i) {
        Result<std::uint64_t> n = pack(sparse, i == 0 ? runs : changes,
                                       i == 0 ? options_.runs_level : options_.changes_level);
        if (!n.ok()) return n.error_value();
        packed[i] = n.value();
      }
    }
    // One change packs smaller only where changes are dense: tried where
    // the runs are many for the differences (most segments' are few, and
    // the try would cost a third of the encoder's time).
    if (!fits || (options_.dense_too && runs.size() * kDenseRuns > diff.size())) {
      std::string dense_runs;
      if (!diff.empty()) {
        append_varint(dense_runs, 0);
        append_varint(dense_runs, diff.size());
      }
      std::string dense;
      std::uint64_t dense_packed[2] = {0, 0};
      for (int i = 0; i < 2; ++i) {
        Result<std::uint64_t> n = pack(dense, i == 0 ? dense_runs : diff,
                                       i == 0 ? options_.runs_level : options_.difference_level);
        if (!n.ok()) return n.error_value();
        dense_packed[i] = n.value();
      }
      if (!fits || dense.size() < sparse.size()) {
        runs = std::move(dense_runs);
        changes = diff;
        sparse = std::move(dense);
        packed[0] = dense_packed[0];
        packed[1] = dense_packed[1];
      }
    }
    frames += sparse;
    return success();
  }

 private:
  const Delta2Options& options_;
  std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx_;
};

}  // namespace

Result<Delta3PackedSegment> compress_delta3_segment_both(const Delta2Segment& segment,
                                                         const Delta2Options& options) {
  Delta3Packer packer(options);
  Status step = packer.start();
  if (!step.ok()) return step.error_value();
  Delta3SegmentHeader header;
  header.output = segment.diff.size() + segment.literal.size();
  header.control = segment.control.size();
  header.diff = segment.diff.size();
  std::string control;
  Result<std::uint64_t> n = packer.pack(control, segment.control, options.level);
  if (!n.ok()) return n.error_value();
  header.packed[0] = n.value();
  std::string literal;
  n = packer.pack(literal, segment.literal, options.level);
  if (!n.ok()) return n.error_value();
  header.packed[3] = n.value();
  const auto assemble = [&](Delta3SegmentHeader h, const std::string& runs,
                            const std::string& changes, const std::string& differences) {
    h.runs = runs.size();
    h.changes = changes.size();
    std::string packed;
    append_delta3_segment_header(packed, h);
    return packed + control + differences + literal;
  };
  std::string runs;
  std::string changes;
  std::string differences;
  step = packer.pack_differences(segment.diff, runs, changes, differences, header.packed + 1);
  if (!step.ok()) return step.error_value();
  Delta3PackedSegment out;
  out.plain = assemble(header, runs, changes, differences);
  // Format 4 may also carry the segment as one addition with its
  // differences inline, against the base or its prediction.
  const bool format4 = options.format >= 4;
  std::optional<std::string> plain_inline;
  if (format4) plain_inline = inline_addition(segment, segment.diff, 0);
  if (plain_inline && plain_inline->size() < out.plain.size()) out.plain = *plain_inline;
  if (segment.predicted.empty() || segment.diff.empty()) {
    out.predicted = out.plain;
    return out;
  }
  std::uint64_t layout_saved = 0;  // what the prediction saved in this layout
  std::optional<std::string> predicted_layout;
  // Format 4 does not try the differences against the base where the
  // prediction leaves fewer than half as many changed bytes: it packs
  // smaller then on every executable measured. What it saved is taken as
  // the changed bytes it spared.
  const auto changed = [](const std::string& d) {
    return static_cast<std::uint64_t>(
        d.size() - static_cast<std::size_t>(std::count(d.begin(), d.end(), '\0')));
  };
  const std::uint64_t plain_changes = format4 ? changed(segment.diff) : 0;
  const std::uint64_t left_changes = plain_changes > 0 ? changed(segment.predicted) : 0;
  const bool half = plain_changes > 0 && left_changes * 2 < plain_changes;
  std::string predicted_runs;
  std::string predicted_changes;
  std::string predicted;
  Delta3SegmentHeader with = header;
  step = packer.pack_differences(segment.predicted, predicted_runs, predicted_changes, predicted,
                                 with.packed + 1);
  if (!step.ok()) return step.error_value();
  if (half || predicted.size() + 1 < differences.size()) {
    layout_saved = half ? plain_changes - left_changes : differences.size() - predicted.size();
    with.kind = 1;
    predicted_layout = assemble(with, predicted_runs, predicted_changes, predicted);
  } else {
    predicted_layout = assemble(header, runs, changes, differences);
  }
  std::optional<std::string> predicted_inline;
  if (plain_inline) {
    predicted_inline = inline_addition(segment, segment.predicted, 1);
    if (predicted_inline->size() + 1 >= plain_inline->size()) predicted_inline.reset();
  }
  if (predicted_inline && predicted_inline->size() < predicted_layout->size()) {
    layout_saved = plain_inline->size() - predicted_inline->size();
    out.predicted = std::move(*predicted_inline);
  } else if (plain_inline && plain_inline->size() < predicted_layout->size()) {
    layout_saved = 0;
    out.predicted = std::move(*plain_inline);
  } else {
    out.predicted = std::move(*predicted_layout);
  }
  out.saved = layout_saved;
  return out;
}

Result<std::string> compress_delta3_segment(const Delta2Segment& segment,
                                            const Delta2Options& options, std::uint64_t* saved) {
  Result<Delta3PackedSegment> packed = compress_delta3_segment_both(segment, options);
  if (!packed.ok()) return packed.error_value();
  if (saved != nullptr) *saved += packed.value().saved;
  return std::move(packed.value().predicted);
}

std::string_view delta2_magic() { return kDelta2Magic; }

std::string delta3_plain_head(int format) {
  std::string head = format >= 4 ? kDelta4Magic : kDelta3Magic;
  append_varint(head, 0);  // no transform
  return head;
}

namespace {

// The options that match a file whole, for format 4's transform.
Delta2Options whole_file(const Delta2Options& options) {
  Delta2Options whole = options;
  whole.base_window = std::max(options.base_window, options.transform_whole);
  whole.new_piece = std::max(options.new_piece, options.transform_whole);
  return whole;
}

}  // namespace

bool delta3_may_transform(std::uint64_t base_size, std::uint64_t target_size,
                          const Delta2Options& options, bool executables) {
  if (options.format < 3 || !options.transform || target_size == 0) return false;
  const Delta2Options limits = options.format >= 4 && executables ? whole_file(options) : options;
  return base_size <= limits.base_window && target_size <= limits.new_piece;
}

Result<bool> executable_heads(File& base, File& target) {
  bool both = true;
  for (File* f : {&base, &target}) {
    char head[4] = {};
    Status step = f->seek(0);
    if (!step.ok()) return step.error_value();
    Result<std::size_t> got = read_up_to(*f, head, sizeof head);
    if (!got.ok()) return got.error_value();
    const std::string_view h(head, got.value());
    both = both && (h.starts_with("MZ") || h == "\177ELF");
  }
  return both;
}

std::vector<Delta2Part> delta3_transform_parts(std::uint64_t base_size, std::uint64_t target_size,
                                               const Delta2Options& options) {
  Delta2Options parts = options.format >= 4 ? whole_file(options) : options;
  parts.match_span = options.transform_span;
  return delta2_parts(base_size, target_size, parts);
}

std::uint64_t delta3_plan_memory(std::uint64_t base_size, std::uint64_t target_size,
                                 const Delta2Options& options) {
  // Both files' bytes, read for their layouts.
  if (options.format < 4 || !options.match_predicted) return base_size + target_size;
  // Format 4's second match besides: the base's predicted bytes, the
  // matcher's window of them and its index, and the second match's piece.
  return base_size * (3 + sizeof(saidx_t)) + target_size * 3 + (std::uint64_t{18} << 20);
}

Delta2Writer::Delta2Writer(Delta2SegmentSink sink)
    : writer_(std::make_unique<Delta2SegmentWriter>(std::move(sink))) {}

Delta2Writer::~Delta2Writer() = default;

void Delta2Writer::predict(const CodeTransform* transform, const unsigned char* base) {
  writer_->predict(transform, base);
}

void Delta2Writer::limit_reads(std::uint64_t source_size) { writer_->limit_reads(source_size); }

Status Delta2Writer::write(const Delta2Piece& piece) {
  const unsigned char* bytes = piece.bytes.data();
  const unsigned char* news = piece.short_adds.data();
  for (const Delta2Op& op : piece.ops) {
    const bool short_add = op.add > 0 && op.add < kDelta2ShortAdd;
    Status written =
        writer_->op(op.at, bytes, op.add, short_add ? news : nullptr, bytes + op.add, op.literal);
    if (!written.ok()) return written;
    bytes += op.add + op.literal;
    if (short_add) news += op.add;
  }
  return success();
}

Result<Delta2Stats> Delta2Writer::finish() {
  Status flushed = writer_->flush();
  if (!flushed.ok()) return flushed.error_value();
  return writer_->stats();
}

namespace {

// The delta from the pieces `match` gives, written as it goes: format 2's
// segments or format 3's with no transform.
Result<Delta2Stats> write_plain(File& out, const Delta2Options& options, std::uint64_t base_size,
                                const std::function<Status(Delta2Writer&)>& match) {
  const std::string head =
      options.format >= 3 ? delta3_plain_head(options.format) : std::string(delta2_magic());
  std::uint64_t bytes = head.size();
  Status step = write_all(out, head.data(), head.size());
  if (!step.ok()) return step.error_value();
  Delta2Writer writer([&](const Delta2Segment& segment) {
    Result<std::string> packed = options.format >= 3 ? compress_delta3_segment(segment, options)
                                                     : compress_delta2_segment(segment, options);
    if (!packed.ok()) return Status(packed.error_value());
    bytes += packed.value().size();
    return write_all(out, packed.value().data(), packed.value().size());
  });
  if (options.plan_reads) writer.limit_reads(base_size);
  step = match(writer);
  if (!step.ok()) return step.error_value();
  Result<Delta2Stats> stats = writer.finish();
  if (stats.ok()) stats.value().bytes = bytes;
  return stats;
}

// The transform in the delta's header (package/delta2.h).
Status describe_transform(const CodeTransform& t, const Delta2Options& options, std::string& head) {
  append_varint(head, 1);
  append_varint(head, t.image_base);
  append_varint(head, t.image_size);
  append_varint(head, t.regions.size());
  std::uint64_t end = 0;
  for (const CodeRegion& r : t.regions) {
    append_varint(head, r.offset - end);
    append_varint(head, r.size);
    append_varint(head, r.address);
    append_varint(head, static_cast<std::uint64_t>(r.kind));
    end = r.offset + r.size;
  }
  const std::string moves = moves_stream(t.moves);
  Delta3Packer packer(options);
  Status step = packer.start();
  if (!step.ok()) return step;
  std::string frame;
  Result<std::uint64_t> n = packer.pack(frame, moves, options.level);
  if (!n.ok()) return n.error_value();
  append_varint(head, moves.size());
  append_varint(head, n.value());
  head += frame;
  return success();
}

// From file offset `at`, up to `most` bytes: how many of them lie in one
// region (its address for the first), or how many lie in none.
struct Stretch {
  std::optional<std::uint64_t> address;
  std::uint64_t length = 0;
};
Stretch stretch_at(const ExeLayout& layout, std::uint64_t at, std::uint64_t most) {
  auto r = std::upper_bound(
      layout.regions.begin(), layout.regions.end(), at,
      [](std::uint64_t x, const CodeRegion& region) { return x < region.offset + region.size; });
  if (r == layout.regions.end()) return {std::nullopt, most};
  if (r->offset > at) return {std::nullopt, std::min(most, r->offset - at)};
  return {r->address + (at - r->offset), std::min(most, r->offset + r->size - at)};
}

}  // namespace

// The moves: for each match of at least kMoveMatch bytes whose two sides
// lie in regions, the base's addresses there moved by the difference of the
// sides' addresses; sorted by the base's address, the first match of a place
// counting, a move only where the distance changes. Short matches are left
// out (their references are corrected like any difference) until the moves
// fit the updater's limits.
CodeTransform code_transform_of(const ExeLayout& old_layout, const ExeLayout& new_layout,
                                const Delta2Piece& piece, bool by_region) {
  struct Move {
    std::uint64_t from, to;
    std::int64_t by;
  };
  CodeTransform t;
  t.image_base = old_layout.image_base;
  t.image_size = old_layout.image_size;
  t.regions = old_layout.regions;
  for (std::uint64_t least = 32;; least *= 2) {
    std::vector<Move> spans;
    std::uint64_t from_new = 0;
    for (const Delta2Op& op : piece.ops) {
      const std::uint64_t at_new = from_new;
      from_new += op.add + op.literal;
      if (op.add < least) continue;
      if (!by_region) {
        const std::optional<std::uint64_t> a = address_of(old_layout, op.at);
        const std::optional<std::uint64_t> b = address_of(new_layout, at_new);
        if (!a || !b) continue;
        spans.push_back(
            {*a, *a + op.add, static_cast<std::int64_t>(*b) - static_cast<std::int64_t>(*a)});
        continue;
      }
      // Each stretch of the match that lies in a region on both sides, as
      // a match may start in the padding between two or run across several.
      for (std::uint64_t done = 0; done < op.add;) {
        const Stretch a = stretch_at(old_layout, op.at + done, op.add - done);
        const Stretch b = stretch_at(new_layout, at_new + done, op.add - done);
        const std::uint64_t n = std::min(a.length, b.length);
        if (a.address && b.address && n >= least) {
          spans.push_back(
              {*a.address, *a.address + n,
               static_cast<std::int64_t>(*b.address) - static_cast<std::int64_t>(*a.address)});
        }
        done += n;
      }
    }
    std::stable_sort(spans.begin(), spans.end(),
                     [](const Move& x, const Move& y) { return x.from < y.from; });
    t.moves.clear();
    std::uint64_t covered = 0;
    const auto limit = static_cast<std::int64_t>(t.image_size);
    for (const Move& s : spans) {
      if (s.to <= covered || s.from >= t.image_size || s.by > limit || s.by < -limit) continue;
      const std::uint64_t from = std::max(s.from, covered);
      covered = s.to;
      if (!t.moves.empty() && t.moves.back().by == s.by) continue;
      if (!t.moves.empty() && t.moves.back().from == from) {
        t.moves.back().by = s.by;
        continue;
      }
      t.moves.push_back({from, s.by});
    }
    // The updater's limits: the moves' count, and their stream within a
    // segment's space.
    if (t.moves.size() <= kMostAddressMoves &&
        moves_stream(t.moves).size() <= kDelta2SegmentOutput) {
      return t;
    }
  }
}

namespace {

// Matches the new file's pieces against `base` with its references
// predicted by `transform`, into `piece`, its differences against `base`
// itself as the delta's additions carry them.
Status match_predicted(File& target, const Bytes& base, const std::vector<Delta2Part>& parts,
                       const CodeTransform& transform, Delta2Piece& piece) {
  piece = Delta2Piece{};
  Bytes predicted = base;
  predict_references(transform, 0, predicted.data(), predicted.size());
  BytesReader predicted_file(
      std::string_view(reinterpret_cast<const char*>(predicted.data()), predicted.size()));
  Delta2Piece matched;
  for (const Delta2Part& part : parts) {
    Status step = match_delta2_part(predicted_file, target, part, [&](Delta2Piece p) {
      append_delta2_piece(matched, std::move(p));
      return success();
    });
    if (!step.ok()) return step;
  }
  // The new bytes are the predicted ones plus the difference.
  unsigned char* d = matched.bytes.data();
  for (const Delta2Op& op : matched.ops) {
    for (std::uint64_t i = 0; i < op.add; ++i) {
      d[i] = static_cast<unsigned char>(predicted[op.at + i] + d[i] - base[op.at + i]);
    }
    d += op.add + op.literal;
  }
  piece = std::move(matched);
  return success();
}

// Executables whose bytes were all matched in one piece: the matches
// made, the moves made from them, and the delta written with the reference
// transform; kept when the segments it helped save more than the
// transform's own bytes, else the plain delta of the same matches.
Result<Delta2Stats> encode_whole3(File& base, File& target, File& out, std::uint64_t base_size,
                                  std::uint64_t target_size, const Delta2Options& options) {
  // Format 4 matches the whole file as one part, however large.
  Delta2Piece piece;
  for (const Delta2Part& part : delta3_transform_parts(base_size, target_size, options)) {
    Status step = match_delta2_part(base, target, part, [&](Delta2Piece p) {
      append_delta2_piece(piece, std::move(p));
      return success();
    });
    if (!step.ok()) return step.error_value();
  }
  Result<std::optional<Delta3TransformPlan>> plan =
      plan_delta3_transform(base, target, base_size, target_size, piece, options);
  if (!plan.ok()) return plan.error_value();
  if (!plan.value()) {
    return write_plain(out, options, base_size, [&](Delta2Writer& w) { return w.write(piece); });
  }
  std::vector<Delta3PackedSegment> segments;
  std::uint64_t saved = 0;
  Delta2Writer writer([&](const Delta2Segment& segment) {
    Result<Delta3PackedSegment> packed = compress_delta3_segment_both(segment, options);
    if (!packed.ok()) return Status(packed.error_value());
    saved += packed.value().saved;
    segments.push_back(std::move(packed.value()));
    return success();
  });
  writer.predict(&plan.value()->transform, plan.value()->base.data());
  if (options.plan_reads) writer.limit_reads(base_size);
  Status step = writer.write(piece);
  if (!step.ok()) return step.error_value();
  Result<Delta2Stats> stats = writer.finish();
  if (!stats.ok()) return stats;
  const bool pays = delta3_transform_pays(plan.value()->head, saved);
  const std::string head = pays ? plan.value()->head : delta3_plain_head(options.format);
  step = write_all(out, head.data(), head.size());
  std::uint64_t bytes = head.size();
  for (const Delta3PackedSegment& s : segments) {
    const std::string& chosen = pays ? s.predicted : s.plain;
    if (step.ok()) step = write_all(out, chosen.data(), chosen.size());
    bytes += chosen.size();
  }
  if (!step.ok()) return step.error_value();
  stats.value().bytes = bytes;
  return stats;
}

}  // namespace

void append_delta2_piece(Delta2Piece& whole, Delta2Piece&& span) {
  if (whole.ops.empty() && whole.bytes.empty()) {
    const std::uint64_t index = whole.index;
    whole = std::move(span);
    whole.index = index;
    return;
  }
  whole.ops.insert(whole.ops.end(), span.ops.begin(), span.ops.end());
  whole.bytes.insert(whole.bytes.end(), span.bytes.begin(), span.bytes.end());
  whole.short_adds.insert(whole.short_adds.end(), span.short_adds.begin(), span.short_adds.end());
}

Result<std::optional<Delta3TransformPlan>> plan_delta3_transform(File& base, File& target,
                                                                 std::uint64_t base_size,
                                                                 std::uint64_t target_size,
                                                                 Delta2Piece& matches,
                                                                 const Delta2Options& options) {
  Delta3TransformPlan plan;
  plan.base.resize(static_cast<std::size_t>(base_size));
  Bytes new_bytes(static_cast<std::size_t>(target_size));
  Status step = read_range(base, 0, plan.base.data(), plan.base.size());
  if (!step.ok()) return with_context("read base: ", step.error_value());
  step = read_range(target, 0, new_bytes.data(), new_bytes.size());
  if (!step.ok()) return with_context("read new file: ", step.error_value());
  const std::optional<ExeLayout> old_layout = read_exe_layout(
      std::string_view(reinterpret_cast<const char*>(plan.base.data()), plan.base.size()));
  const std::optional<ExeLayout> new_layout = read_exe_layout(
      std::string_view(reinterpret_cast<const char*>(new_bytes.data()), new_bytes.size()));
  new_bytes = Bytes{};
  if (!old_layout || !new_layout || old_layout->kind != new_layout->kind) return {std::nullopt};
  const bool format4 = options.format >= 4;
  plan.transform = code_transform_of(*old_layout, *new_layout, matches, format4);
  if (plan.transform.moves.empty()) return {std::nullopt};
  if (format4 && options.match_predicted) {
    // Matched again against the base's bytes as predicted: where the
    // prediction is right the match is exact, so the matches keep to the
    // new file's own entries in tables that grew (the unwind index, the
    // exception table), where matching the base's bytes drifts onto their
    // neighbours. It needs the whole file's first matches, so it is made
    // here, on one worker, and its spans one after another.
    const std::uint64_t index = matches.index;
    step =
        match_predicted(target, plan.base, delta3_transform_parts(base_size, target_size, options),
                        plan.transform, matches);
    if (!step.ok()) return step.error_value();
    matches.index = index;
  }
  plan.head = format4 ? kDelta4Magic : kDelta3Magic;
  step = describe_transform(plan.transform, options, plan.head);
  if (!step.ok()) return step.error_value();
  return {std::move(plan)};
}

bool delta3_transform_pays(const std::string& head, std::uint64_t saved) {
  return saved > head.size() - std::strlen(kDelta3Magic);
}

Result<Delta2Stats> encode_delta2(File& base, File& target, File& out,
                                  const Delta2Options& options) {
  Result<std::uint64_t> base_size = base.size();
  if (!base_size.ok()) return with_context("read base: ", base_size.error_value());
  Result<std::uint64_t> target_size = target.size();
  if (!target_size.ok()) return with_context("read new file: ", target_size.error_value());
  bool executables = false;
  if (options.format >= 4 &&
      !delta3_may_transform(base_size.value(), target_size.value(), options)) {
    Result<bool> heads = executable_heads(base, target);
    if (!heads.ok()) return with_context("read: ", heads.error_value());
    executables = heads.value();
  }
  if (delta3_may_transform(base_size.value(), target_size.value(), options, executables)) {
    return encode_whole3(base, target, out, base_size.value(), target_size.value(), options);
  }
  return write_plain(out, options, base_size.value(), [&](Delta2Writer& writer) {
    for (const Delta2Part& part : delta2_parts(base_size.value(), target_size.value(), options)) {
      Status step = match_delta2_part(
          base, target, part, [&](const Delta2Piece& piece) { return writer.write(piece); });
      if (!step.ok()) return step;
    }
    return success();
  });
}

}  // namespace bm::publish
