#include "publish/delta2_encoder.h"

#include <divsufsort.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "package/code_references.h"
#include "package/delta2.h"
#include "publish/exe_layout.h"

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

// Format 3 tries a segment's differences as one change where its runs
// stream is more than 1/kDenseRuns of them.
constexpr std::size_t kDenseRuns = 16;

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
      if (transform_ == nullptr) {
        append_varint(head, 0);  // no transform
      } else {
        Status described = describe_transform(head);
        if (!described.ok()) return described;
      }
      return write(head.data(), head.size());
    }
    return write(kDelta2Magic, std::strlen(kDelta2Magic));
  }

  // With a transform, format 3's differences are also taken against the
  // base's predicted bytes, and each segment keeps the smaller. The writer
  // then gathers the delta in memory (buffered()) instead of writing it.
  void use_transform(const CodeTransform* transform) {
    transform_ = transform;
    buffering_ = transform != nullptr;
  }
  const std::string& buffered() const { return buffer_; }
  // Back to a writer of no transform that has written nothing.
  void reset() {
    transform_ = nullptr;
    buffering_ = false;
    buffer_.clear();
    saved_ = transform_bytes_ = 0;
    stats_ = Delta2Stats{};
    position_ = 0;
    control_.clear();
    diff_.clear();
    tdiff_.clear();
    literal_.clear();
  }
  // What the segments that used the transform saved against plain ones.
  std::uint64_t saved() const { return saved_; }
  std::uint64_t transform_bytes() const { return transform_bytes_; }

  // The new bytes from base position `at`: `add` of them the base's plus
  // `diff`, then `literal` ones as they are.
  Status op(std::uint64_t at, const unsigned char* old, const unsigned char* nw, std::uint64_t add,
            const unsigned char* literal, std::uint64_t literal_size) {
    if (add == 0 && literal_size == 0) return success();
    // Only an addition reads the base, so only it moves the position.
    auto seek = add > 0 ? static_cast<std::int64_t>(at - position_) : 0;
    if (add > 0) position_ = at + add;
    std::uint64_t at_base = at;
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
      const std::size_t from = diff_.size();
      diff_.resize(from + static_cast<std::size_t>(take_add));
      for (std::size_t i = 0; i < take_add; ++i) {
        diff_[from + i] = static_cast<char>(nw[i] - old[i]);
      }
      if (transform_ != nullptr) {
        // The decoder predicts each addition as it finds it in the control
        // stream: one operation's bytes at a time.
        predicted_.assign(old, old + take_add);
        predict_references(*transform_, at_base, predicted_.data(), predicted_.size());
        tdiff_.resize(from + static_cast<std::size_t>(take_add));
        for (std::size_t i = 0; i < take_add; ++i) {
          tdiff_[from + i] = static_cast<char>(nw[i] - predicted_[i]);
        }
      }
      old += take_add;
      nw += take_add;
      at_base += take_add;
      literal_.append(reinterpret_cast<const char*>(literal),
                      static_cast<std::size_t>(take_literal));
      stats_.added += take_add;
      stats_.literal += take_literal;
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
  // A segment's differences as format 3 codes them: runs of zeros and the
  // changes between them, unless that needs more than the decoder's room
  // for runs or (when asked to try) the whole difference as one change
  // packs smaller. Appends the two frames to `frames`.
  Status pack_differences(const std::string& diff, std::string& runs, std::string& changes,
                          std::string& frames, std::uint64_t packed[2]) {
    split_runs(diff, runs, changes);
    std::string sparse;
    const bool fits = runs.size() <= kDelta3SegmentRuns;
    if (fits) {
      for (int i = 0; i < 2; ++i) {
        Result<std::uint64_t> n = pack(sparse, i == 0 ? runs : changes, levels3_[1 + i]);
        if (!n.ok()) return n.error_value();
        packed[i] = n.value();
      }
    }
    // One change packs smaller only where changes are dense: tried where
    // the runs are many for the differences (most segments' are few, and
    // the try would cost a third of the encoder's time).
    if (!fits || (dense_too_ && runs.size() * kDenseRuns > diff.size())) {
      std::string dense_runs;
      if (!diff.empty()) {
        append_varint(dense_runs, 0);
        append_varint(dense_runs, diff.size());
      }
      std::string dense;
      std::uint64_t dense_packed[2] = {0, 0};
      for (int i = 0; i < 2; ++i) {
        Result<std::uint64_t> n =
            pack(dense, i == 0 ? dense_runs : diff, i == 0 ? levels3_[1] : levels_[1]);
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

  Status flush3() {
    Delta3SegmentHeader header;
    header.output = output();
    header.control = control_.size();
    header.diff = diff_.size();
    std::string frames;
    Result<std::uint64_t> n = pack(frames, control_, levels3_[0]);
    if (!n.ok()) return n.error_value();
    header.packed[0] = n.value();
    std::string differences;
    Status step = pack_differences(diff_, runs_, changes_, differences, header.packed + 1);
    if (!step.ok()) return step;
    if (transform_ != nullptr && !diff_.empty()) {
      std::string runs;
      std::string changes;
      std::string predicted;
      std::uint64_t packed[2] = {0, 0};
      step = pack_differences(tdiff_, runs, changes, predicted, packed);
      if (!step.ok()) return step;
      if (predicted.size() + 1 < differences.size()) {
        saved_ += differences.size() - predicted.size();
        header.kind = 1;
        runs_ = std::move(runs);
        changes_ = std::move(changes);
        differences = std::move(predicted);
        header.packed[1] = packed[0];
        header.packed[2] = packed[1];
      }
    }
    header.runs = runs_.size();
    header.changes = changes_.size();
    frames += differences;
    n = pack(frames, literal_, levels3_[3]);
    if (!n.ok()) return n.error_value();
    header.packed[3] = n.value();
    std::string head;
    append_delta3_segment_header(head, header);
    Status written = write(head.data(), head.size());
    if (written.ok()) written = write(frames.data(), frames.size());
    control_.clear();
    diff_.clear();
    tdiff_.clear();
    literal_.clear();
    ++stats_.segments;
    return written;
  }

  // The transform in the delta's header (package/delta2.h).
  Status describe_transform(std::string& head) {
    const CodeTransform& t = *transform_;
    const std::size_t before = head.size();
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
    std::string frame;
    Result<std::uint64_t> n = pack(frame, moves, levels3_[0]);
    if (!n.ok()) return n.error_value();
    append_varint(head, moves.size());
    append_varint(head, n.value());
    head += frame;
    transform_bytes_ = head.size() - before;
    return success();
  }

  Status write(const void* data, std::size_t size) {
    stats_.bytes += size;
    if (buffering_) {
      buffer_.append(static_cast<const char*>(data), size);
      return success();
    }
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
  const CodeTransform* transform_ = nullptr;
  std::string tdiff_;  // the differences from the predicted base bytes
  std::vector<unsigned char> predicted_;
  bool buffering_ = false;
  std::string buffer_;
  std::uint64_t saved_ = 0;
  std::uint64_t transform_bytes_ = 0;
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
      : base_(base), target_(target), out_(out), options_(options), writer_(out, options) {}

  Result<Delta2Stats> run() {
    Result<std::uint64_t> base_size = base_.size();
    if (!base_size.ok()) return with_context("read base: ", base_size.error_value());
    Result<std::uint64_t> target_size = target_.size();
    if (!target_size.ok()) return with_context("read new file: ", target_size.error_value());
    base_size_ = base_size.value();
    target_size_ = target_size.value();
    if (options_.format == 3 && options_.transform && base_size_ <= options_.base_window &&
        target_size_ <= options_.new_piece && target_size_ > 0) {
      Result<bool> done = try_transform();
      if (!done.ok()) return done.error_value();
      if (done.value()) return writer_.stats();
    }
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
    if (recording_) {
      ops_.push_back({from, old_at, add, literal});
      return success();
    }
    const std::uint64_t at = add > 0 ? window_start_ + static_cast<std::uint64_t>(old_at) : 0;
    return writer_.op(at, window_.data() + (add > 0 ? old_at : 0), piece_.data() + from,
                      static_cast<std::uint64_t>(add), piece_.data() + from + add,
                      static_cast<std::uint64_t>(literal));
  }

  Result<bool> try_transform();
  CodeTransform transform_of(const ExeLayout& old_layout, const ExeLayout& new_layout) const;

  Status match_piece();

  File& base_;
  File& target_;
  File& out_;
  const Delta2Options& options_;
  SegmentWriter writer_;
  std::uint64_t base_size_ = 0;
  std::uint64_t target_size_ = 0;
  Bytes window_;
  SuffixIndex index_;
  std::uint64_t window_start_ = 0;
  bool indexed_ = false;
  Bytes piece_;
  bool recording_ = false;
  struct Op {
    std::int64_t from, old_at, add, literal;
  };
  std::vector<Op> ops_;
};

// Executables whose bytes were all matched in one piece: the matches
// recorded, the moves made from them, and the delta written with the
// reference transform; kept when the segments it helped save more than the
// transform's own bytes. False (and nothing written) when the files are not
// both x86-64 executables or the transform does not pay.
Result<bool> Encoder::try_transform() {
  Status step = load_window(0, target_size_);
  if (step.ok()) step = load_piece(0, target_size_);
  if (!step.ok()) return step.error_value();
  const std::string_view old_bytes(reinterpret_cast<const char*>(window_.data()), window_.size());
  const std::string_view new_bytes(reinterpret_cast<const char*>(piece_.data()), piece_.size());
  const std::optional<ExeLayout> old_layout = read_exe_layout(old_bytes);
  const std::optional<ExeLayout> new_layout = read_exe_layout(new_bytes);
  if (!old_layout || !new_layout || old_layout->kind != new_layout->kind) return false;
  recording_ = true;
  ops_.clear();
  step = match_piece();
  recording_ = false;
  if (!step.ok()) return step.error_value();
  const CodeTransform transform = transform_of(*old_layout, *new_layout);
  if (transform.moves.empty()) return false;
  const auto replay = [&]() -> Status {
    Status s = writer_.start();
    for (const Op& op : ops_) {
      if (!s.ok()) return s;
      s = emit(op.from, op.old_at, op.add, op.literal);
    }
    if (s.ok()) s = writer_.flush();
    return s;
  };
  writer_.use_transform(&transform);
  step = replay();
  if (!step.ok()) return step.error_value();
  const bool pays = writer_.saved() > writer_.transform_bytes();
  if (pays) {
    const std::string& delta = writer_.buffered();
    step = write_all(out_, delta.data(), delta.size());
  } else {
    writer_.reset();
    step = replay();
  }
  if (!step.ok()) return step.error_value();
  return true;
}

// The moves: for each match of at least kMoveMatch bytes whose two sides
// lie in regions, the base's addresses there moved by the difference of the
// sides' addresses; sorted by the base's address, the first match of a place
// counting, a move only where the distance changes. Short matches are left
// out (their references are corrected like any difference) until the moves
// fit the updater's limits.
CodeTransform Encoder::transform_of(const ExeLayout& old_layout,
                                    const ExeLayout& new_layout) const {
  struct Span {
    std::uint64_t from, to;
    std::int64_t by;
  };
  CodeTransform t;
  t.image_base = old_layout.image_base;
  t.image_size = old_layout.image_size;
  t.regions = old_layout.regions;
  for (std::int64_t least = 32;; least *= 2) {
    std::vector<Span> spans;
    for (const Op& op : ops_) {
      if (op.add < least) continue;
      const auto old_at = static_cast<std::uint64_t>(op.old_at);
      const std::optional<std::uint64_t> a = address_of(old_layout, old_at);
      const std::optional<std::uint64_t> b =
          address_of(new_layout, static_cast<std::uint64_t>(op.from));
      if (!a || !b) continue;
      spans.push_back({*a, *a + static_cast<std::uint64_t>(op.add),
                       static_cast<std::int64_t>(*b) - static_cast<std::int64_t>(*a)});
    }
    std::stable_sort(spans.begin(), spans.end(),
                     [](const Span& x, const Span& y) { return x.from < y.from; });
    t.moves.clear();
    std::uint64_t covered = 0;
    const auto limit = static_cast<std::int64_t>(t.image_size);
    for (const Span& s : spans) {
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
