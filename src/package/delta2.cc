#include "package/delta2.h"

// The stable output buffer is among zstd's advanced decoder parameters.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "package/code_references.h"

namespace bm {

namespace {

// The delta's headers and the frames that do not fit the frame space; a
// frame that does is read straight into it.
constexpr std::size_t kInputBuffer = std::size_t{16} << 10;
// A whole frame of any stream a segment holds, incompressible bytes
// included, so that zstd decodes it in one call and keeps no input buffer
// of its own.
constexpr std::size_t kFrameSpace = ZSTD_COMPRESSBOUND(kDelta2SegmentOutput);
constexpr std::size_t kSourceBuffer = kDelta2BaseBuffer;
// Writes of this size cost few calls and stay in the first-level cache
// while the kernel copies them.
constexpr std::size_t kOutputBuffer = std::size_t{32} << 10;
// How much of the base before the position a read into the cache takes in:
// code that moved often steps back a little.
constexpr std::uint64_t kSourceBehind = kDelta2BaseBehind;
// An addition shorter than this outside the cache is read through the
// page cache below instead of moving the cache.
constexpr std::size_t kSmallRead = kDelta2SmallRead;
// The page cache for short additions elsewhere in the base (a string, a
// constant, a table entry): any 16 pages of the base, the least recently used
// one replaced. Such additions come in clusters, so most find their page
// read; no two pages compete for one slot.
constexpr std::size_t kPageSize = kDelta2PageSize;
constexpr std::size_t kPages = kDelta2Pages;
// What a read of the base after a jump takes in beyond the addition: enough
// for the next few nearby, far less than the whole buffer, which only an
// addition that runs on from it fills.
constexpr std::size_t kJumpRead = kDelta2JumpRead;

// The delta, front to back through one buffer. A clean end is told apart
// from one inside a segment.
class DeltaReader {
 public:
  DeltaReader(File& file, std::vector<unsigned char>& buffer) : file_(file), buffer_(buffer) {}

  // Whether a byte follows; false at the delta's end.
  Result<bool> more() {
    if (at_ < end_) return true;
    Status filled = refill();
    if (!filled.ok()) return filled.error_value();
    return at_ < end_;
  }

  Result<std::uint64_t> varint() {
    std::uint64_t value = 0;
    for (int shift = 0;; shift += 7) {
      Result<bool> has = more();
      if (!has.ok()) return has.error_value();
      if (!has.value()) return Error{"truncated segment"};
      const unsigned char byte = buffer_[at_++];
      // The tenth byte may carry only the top bit of 64.
      if (shift == 63 && byte > 1) return Error{"bad segment header"};
      value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) return value;
    }
  }

  // The next `size` bytes into `to`, the buffered ones copied and the rest
  // read straight from the file; gives how many there were, fewer only at
  // the delta's end.
  Result<std::size_t> read(unsigned char* to, std::size_t size) {
    const std::size_t buffered = std::min(size, end_ - at_);
    std::copy_n(buffer_.data() + at_, buffered, to);
    at_ += buffered;
    std::size_t got = buffered;
    while (got < size) {
      Result<std::size_t> n = file_.read(to + got, size - got);
      if (!n.ok() && n.error_kind() == ErrorKind::kInterrupted) continue;
      if (!n.ok()) return n.error_value();
      if (n.value() == 0) break;
      got += n.value();
    }
    return got;
  }

  // Up to `most` of the next bytes, where they lie in the buffer; none only
  // at the delta's end.
  Result<std::pair<const unsigned char*, std::size_t>> next(std::size_t most) {
    Result<bool> has = more();
    if (!has.ok()) return has.error_value();
    const std::size_t n = std::min(most, end_ - at_);
    const unsigned char* p = buffer_.data() + at_;
    at_ += n;
    return std::make_pair(p, n);
  }

 private:
  Status refill() {
    for (;;) {
      Result<std::size_t> n = file_.read(buffer_.data(), buffer_.size());
      if (!n.ok() && n.error_kind() == ErrorKind::kInterrupted) continue;
      if (!n.ok()) return n.error_value();
      at_ = 0;
      end_ = n.value();
      return success();
    }
  }

  File& file_;
  std::vector<unsigned char>& buffer_;
  std::size_t at_ = 0;
  std::size_t end_ = 0;
};

}  // namespace

struct Delta2Workspace::Parts {
  struct DCtxFree {
    void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
  };
  std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx{ZSTD_createDCtx()};
  std::vector<unsigned char> input = std::vector<unsigned char>(kInputBuffer);
  // Not cleared: the pages a small file never reaches stay untouched, and
  // out of the process's resident memory.
  std::unique_ptr<unsigned char[]> segment = std::make_unique_for_overwrite<unsigned char[]>(
      kDelta2SegmentOutput + kDelta2SegmentControl + kDelta3SegmentRuns);
  std::vector<unsigned char> base = std::vector<unsigned char>(kSourceBuffer);
  std::vector<unsigned char> pages = std::vector<unsigned char>(kPageSize * kPages);
  std::vector<unsigned char> pending = std::vector<unsigned char>(kOutputBuffer);
  // An addition's predicted bytes; before a segment's operations run, each
  // of its frames in turn.
  std::unique_ptr<unsigned char[]> scratch =
      std::make_unique_for_overwrite<unsigned char[]>(std::max(kDelta2SegmentOutput, kFrameSpace));
};

namespace {

// Where a frame's bytes come from: the delta, or the frame space that holds
// them already.
class FrameInput {
 public:
  explicit FrameInput(DeltaReader& in) : in_(&in) {}
  FrameInput(const unsigned char* bytes, std::size_t size) : bytes_(bytes), left_(size) {}
  Result<std::pair<const unsigned char*, std::size_t>> next(std::size_t most) {
    if (in_ != nullptr) return in_->next(most);
    const std::size_t n = std::min(most, left_);
    const unsigned char* p = bytes_;
    bytes_ += n;
    left_ -= n;
    return std::make_pair(p, n);
  }

 private:
  DeltaReader* in_ = nullptr;
  const unsigned char* bytes_ = nullptr;
  std::size_t left_ = 0;
};

// Decodes `packed` bytes of one zstd frame, piece by piece, into exactly
// `size` bytes at `to`. zstd writes straight into `to` and uses it as its
// window; it keeps an input buffer of its own for a block split between
// pieces.
Status unpack_streaming(FrameInput& in, ZSTD_DCtx* dctx, std::uint64_t packed, unsigned char* to,
                        std::size_t size) {
  ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);
  ZSTD_outBuffer output{to, size, 0};
  std::size_t left = 0;  // what zstd still wants; 0 once the frame is complete
  while (packed > 0) {
    Result<std::pair<const unsigned char*, std::size_t>> chunk =
        in.next(static_cast<std::size_t>(std::min<std::uint64_t>(packed, kInputBuffer)));
    if (!chunk.ok()) return chunk.error_value();
    if (chunk.value().second == 0) return Error{"truncated segment"};
    packed -= chunk.value().second;
    ZSTD_inBuffer input{chunk.value().first, chunk.value().second, 0};
    while (input.pos < input.size) {
      const std::size_t before_in = input.pos;
      const std::size_t before_out = output.pos;
      left = ZSTD_decompressStream(dctx, &output, &input);
      if (ZSTD_isError(left) != 0U) {
        return Error{std::string("bad compressed stream: ") + ZSTD_getErrorName(left)};
      }
      if (left == 0 && (input.pos < input.size || packed > 0)) {
        return Error{"bad compressed stream: bytes after the frame"};
      }
      if (input.pos == before_in && output.pos == before_out) {
        return Error{"bad compressed stream: longer than its stream"};
      }
    }
  }
  if (left != 0) return Error{"bad compressed stream: the frame ends early"};
  if (output.pos != size) return Error{"bad compressed stream: shorter than its stream"};
  return success();
}

// Whether the `packed` bytes at `frame` are one plain frame that the
// streaming decoder would take, window and all, so that one call may decode
// it whole.
bool one_plain_frame(const unsigned char* frame, std::size_t packed) {
  ZSTD_frameHeader header;
  if (ZSTD_getFrameHeader(&header, frame, packed) != 0 || header.frameType != ZSTD_frame ||
      header.windowSize > (std::uint64_t{1} << kDelta2WindowLog)) {
    return false;
  }
  const std::size_t whole = ZSTD_findFrameCompressedSize(frame, packed);
  return ZSTD_isError(whole) == 0U && whole == packed;
}

// Decompresses the next `packed` bytes of the delta, one zstd frame, into
// exactly `size` bytes at `to`. A frame that fits `space` is read into it
// and decoded in one call, so zstd allocates no input buffer; anything the
// one call does not decode exactly gets the streaming decoder's verdict on
// the same bytes.
Status unpack(DeltaReader& in, ZSTD_DCtx* dctx, std::uint64_t packed, unsigned char* to,
              std::size_t size, unsigned char* space) {
  if (packed == 0) {
    return size == 0 ? success() : Error{"bad compressed stream: a stream without its frame"};
  }
  if (size == 0) return Error{"bad compressed stream: a frame for an empty stream"};
  if (packed > kFrameSpace) {
    FrameInput from_delta(in);
    return unpack_streaming(from_delta, dctx, packed, to, size);
  }
  const auto want = static_cast<std::size_t>(packed);
  Result<std::size_t> got = in.read(space, want);
  if (!got.ok()) return got.error_value();
  if (got.value() == want && one_plain_frame(space, want)) {
    const std::size_t made = ZSTD_decompressDCtx(dctx, to, size, space, want);
    if (ZSTD_isError(made) == 0U && made == size) return success();
  }
  FrameInput from_space(space, got.value());
  return unpack_streaming(from_space, dctx, packed, to, size);
}

// Walks one segment's control stream: reads varints from [at, end).
class ControlReader {
 public:
  ControlReader(const unsigned char* at, const unsigned char* end) : at_(at), end_(end) {}
  bool done() const { return at_ == end_; }
  bool varint(std::uint64_t& value) {
    value = 0;
    for (int shift = 0; at_ < end_; shift += 7) {
      const unsigned char byte = *at_++;
      if (shift == 63 && byte > 1) return false;
      value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) return true;
    }
    return false;
  }

 private:
  const unsigned char* at_;
  const unsigned char* end_;
};

class Rebuilder {
 public:
  Rebuilder(int format, File& source, std::uint64_t source_size, std::uint64_t max_size, File& out,
            Sha256& hash, Delta2Workspace::Parts& parts)
      : format_(format),
        source_(source),
        source_size_(source_size),
        max_size_(max_size),
        out_(out),
        hash_(hash),
        dctx_(parts.dctx.get()),
        input_(parts.input),
        segment_(parts.segment.get()),
        base_(parts.base),
        pages_(parts.pages),
        pending_(parts.pending),
        scratch_(parts.scratch.get()) {}

  Result<std::uint64_t> run(File& delta) {
    DeltaReader in(delta, input_);
    if (format_ >= 3) {
      Result<std::uint64_t> transform = in.varint();
      if (!transform.ok()) return transform.error_value();
      if (transform.value() == 1) {
        Status read = read_transform(in);
        if (!read.ok()) return read.error_value();
      } else if (transform.value() != 0) {
        return Error{"unknown transform " + std::to_string(transform.value())};
      }
    }
    for (;;) {
      Result<bool> has = in.more();
      if (!has.ok()) return has.error_value();
      if (!has.value()) {
        Status flushed = flush();
        if (!flushed.ok()) return flushed.error_value();
        return written_;
      }
      Status step = format_ == 4   ? segment4(in)
                    : format_ == 3 ? segment3(in, dctx_)
                                   : segment(in, dctx_);
      if (!step.ok()) return step.error_value();
    }
  }

 private:
  Status segment(DeltaReader& in, ZSTD_DCtx* dctx) {
    std::uint64_t fields[6];
    for (std::uint64_t& field : fields) {
      Result<std::uint64_t> v = in.varint();
      if (!v.ok()) return v.error_value();
      field = v.value();
    }
    const std::uint64_t output = fields[0];
    const std::uint64_t control = fields[1];
    const std::uint64_t diff = fields[2];
    if (output == 0 || output > kDelta2SegmentOutput || control == 0 ||
        control > kDelta2SegmentControl || diff > output) {
      return Error{"bad segment header"};
    }
    unsigned char* const diff_at = segment_;
    unsigned char* const literal_at = diff_at + diff;
    unsigned char* const control_at = segment_ + kDelta2SegmentOutput;
    Status step =
        unpack(in, dctx, fields[3], control_at, static_cast<std::size_t>(control), scratch_);
    if (step.ok())
      step = unpack(in, dctx, fields[4], diff_at, static_cast<std::size_t>(diff), scratch_);
    if (step.ok()) {
      step = unpack(in, dctx, fields[5], literal_at, static_cast<std::size_t>(output - diff),
                    scratch_);
    }
    if (!step.ok()) return step;
    return run_ops(control_at, control, diff, output);
  }

  // The reference transform's regions and moves (package/code_references.h):
  //   varint image_base, image_size (at most 2^32)
  //   varint regions (1..kMostCodeRegions), each: varint gap (from the last
  //     region's end, or 0), size (at least 1), address, kind (1..5); all
  //     within the base
  //   varint moves' bytes (1..kDelta2SegmentOutput), varint packed, and their
  //     zstd frame: varint count (1..kMostAddressMoves), then each: varint
  //     gap (from the last move's address, at least 1 after the first), and
  //     the change of `by` from the last one's (zigzag); addresses below
  //     image_size, `by` at most image_size either way
  Status read_transform(DeltaReader& in) {
    const auto next = [&](std::uint64_t& v) -> Status {
      Result<std::uint64_t> r = in.varint();
      if (!r.ok()) return r.error_value();
      v = r.value();
      return success();
    };
    const Error bad{"bad transform"};
    std::uint64_t count = 0;
    Status step = next(transform_.image_base);
    if (step.ok()) step = next(transform_.image_size);
    if (step.ok()) step = next(count);
    if (!step.ok()) return step;
    if (transform_.image_size > (std::uint64_t{1} << 32) || count == 0 ||
        count > kMostCodeRegions) {
      return bad;
    }
    transform_.regions.clear();
    std::uint64_t end = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
      std::uint64_t gap = 0;
      std::uint64_t kind = 0;
      CodeRegion r;
      step = next(gap);
      if (step.ok()) step = next(r.size);
      if (step.ok()) step = next(r.address);
      if (step.ok()) step = next(kind);
      if (!step.ok()) return step;
      if (gap > source_size_ - end || r.size == 0 || r.size > source_size_ - end - gap ||
          kind < 1 || kind > kLastRegionKind) {
        return bad;
      }
      r.offset = end + gap;
      r.kind = static_cast<RegionKind>(kind);
      end = r.offset + r.size;
      transform_.regions.push_back(r);
    }
    std::uint64_t bytes = 0;
    std::uint64_t packed = 0;
    step = next(bytes);
    if (step.ok()) step = next(packed);
    if (!step.ok()) return step;
    if (bytes == 0 || bytes > kDelta2SegmentOutput) return bad;
    // The segment's space is free until the first segment.
    step = unpack(in, dctx_, packed, segment_, static_cast<std::size_t>(bytes), scratch_);
    if (!step.ok()) return step;
    ControlReader moves(segment_, segment_ + bytes);
    if (!moves.varint(count) || count == 0 || count > kMostAddressMoves) return bad;
    transform_.moves.clear();
    transform_.moves.reserve(static_cast<std::size_t>(count));
    std::uint64_t from = 0;
    std::int64_t by = 0;
    const auto limit = static_cast<std::int64_t>(transform_.image_size);
    for (std::uint64_t i = 0; i < count; ++i) {
      std::uint64_t gap = 0;
      std::uint64_t change = 0;
      if (!moves.varint(gap) || !moves.varint(change)) return bad;
      if ((i > 0 && gap == 0) || gap >= transform_.image_size - from) return bad;
      from += gap;
      // Zigzag, as the seeks: even is up, odd down; |by| stays within the
      // image, so neither the sum nor the prediction's arithmetic overflows.
      const std::uint64_t magnitude = (change >> 1) + (change & 1);
      if (magnitude > 2 * transform_.image_size) return bad;
      by += (change & 1) == 0 ? static_cast<std::int64_t>(magnitude)
                              : -static_cast<std::int64_t>(magnitude);
      if (by > limit || by < -limit) return bad;
      transform_.moves.push_back({from, by});
    }
    if (!moves.done()) return bad;
    transformed_ = true;
    return success();
  }

  // Format 3's segment: the differences come as runs of zeros and the
  // changes between them, expanded in place before the operations run.
  Status segment3(DeltaReader& in, ZSTD_DCtx* dctx) {
    std::uint64_t fields[10];
    for (std::uint64_t& field : fields) {
      Result<std::uint64_t> v = in.varint();
      if (!v.ok()) return v.error_value();
      field = v.value();
    }
    if (fields[0] != 0 && !(fields[0] == 1 && transformed_)) {
      return Error{"unknown segment kind " + std::to_string(fields[0])};
    }
    return segment3_fields(in, dctx, fields);
  }

  // Format 4's segment: the lowest bit of its kind says what the differences
  // are against (as format 3's kind), the bits above it how the segment is
  // laid out: 0 as format 3's, 1 as one addition with its differences inline.
  Status segment4(DeltaReader& in) {
    Result<std::uint64_t> kind = in.varint();
    if (!kind.ok()) return kind.error_value();
    const std::uint64_t against = kind.value() & 1;
    const std::uint64_t layout = kind.value() >> 1;
    if ((against == 1 && !transformed_) || layout > 1) {
      return Error{"unknown segment kind " + std::to_string(kind.value())};
    }
    if (layout == 1) return inline_addition(in, against);
    std::uint64_t fields[10];
    fields[0] = against;
    for (std::size_t i = 1; i < 10; ++i) {
      Result<std::uint64_t> v = in.varint();
      if (!v.ok()) return v.error_value();
      fields[i] = v.value();
    }
    return segment3_fields(in, dctx_, fields);
  }

  // A segment that is one addition from the position, of its whole output,
  // with no seek and no literal bytes: a few changed bytes in a file that
  // kept its layout (a version, a checksum) cost little more than
  // themselves. After its output's varint, pairs of varints (zeros, bytes)
  // until they cover the output, each followed by its `bytes` changes.
  Status inline_addition(DeltaReader& in, std::uint64_t against) {
    Result<std::uint64_t> output = in.varint();
    if (!output.ok()) return output.error_value();
    if (output.value() == 0 || output.value() > kDelta2SegmentOutput) {
      return Error{"bad segment header"};
    }
    unsigned char* to = segment_;
    std::uint64_t left = output.value();
    while (left > 0) {
      Result<std::uint64_t> zeros = in.varint();
      if (!zeros.ok()) return zeros.error_value();
      Result<std::uint64_t> bytes = in.varint();
      if (!bytes.ok()) return bytes.error_value();
      if ((zeros.value() == 0 && bytes.value() == 0) || zeros.value() > left ||
          bytes.value() > left - zeros.value()) {
        return Error{"bad difference runs"};
      }
      std::fill_n(to, static_cast<std::size_t>(zeros.value()), 0);
      to += zeros.value();
      left -= zeros.value();
      for (std::uint64_t want = bytes.value(); want > 0;) {
        Result<std::pair<const unsigned char*, std::size_t>> chunk =
            in.next(static_cast<std::size_t>(want));
        if (!chunk.ok()) return chunk.error_value();
        if (chunk.value().second == 0) return Error{"truncated segment"};
        std::copy_n(chunk.value().first, chunk.value().second, to);
        to += chunk.value().second;
        want -= chunk.value().second;
      }
      left -= bytes.value();
    }
    const auto add = static_cast<std::size_t>(output.value());
    if (add > source_size_ - position_) return Error{"copy past the end of the source"};
    return against == 1 ? add_to_prediction(segment_, add) : add_to_base(segment_, add);
  }

  // Format 3's segment from its fields, the kind checked: the rest of its
  // header and its four frames.
  Status segment3_fields(DeltaReader& in, ZSTD_DCtx* dctx, const std::uint64_t (&fields)[10]) {
    const std::uint64_t output = fields[1];
    const std::uint64_t control = fields[2];
    const std::uint64_t diff = fields[3];
    const std::uint64_t runs = fields[4];
    const std::uint64_t changes = fields[5];
    if (output == 0 || output > kDelta2SegmentOutput || control == 0 ||
        control > kDelta2SegmentControl || diff > output || runs > kDelta3SegmentRuns ||
        changes > diff) {
      return Error{"bad segment header"};
    }
    unsigned char* const diff_at = segment_;
    unsigned char* const literal_at = diff_at + diff;
    unsigned char* const control_at = segment_ + kDelta2SegmentOutput;
    unsigned char* const runs_at = control_at + kDelta2SegmentControl;
    // The changes go at the end of the differences' space; expanding them
    // front to back never writes past what is still to be read.
    unsigned char* const changes_at = literal_at - changes;
    Status step =
        unpack(in, dctx, fields[6], control_at, static_cast<std::size_t>(control), scratch_);
    if (step.ok())
      step = unpack(in, dctx, fields[7], runs_at, static_cast<std::size_t>(runs), scratch_);
    if (step.ok()) {
      step = unpack(in, dctx, fields[8], changes_at, static_cast<std::size_t>(changes), scratch_);
    }
    if (step.ok()) {
      step = unpack(in, dctx, fields[9], literal_at, static_cast<std::size_t>(output - diff),
                    scratch_);
    }
    if (!step.ok()) return step;

    ControlReader pairs(runs_at, runs_at + runs);
    std::uint64_t zeros_left = diff - changes;
    std::uint64_t changes_left = changes;
    unsigned char* to = diff_at;
    const unsigned char* from = changes_at;
    while (!pairs.done()) {
      std::uint64_t zeros = 0;
      std::uint64_t bytes = 0;
      if (!pairs.varint(zeros) || !pairs.varint(bytes) || (zeros == 0 && bytes == 0) ||
          zeros > zeros_left || bytes > changes_left) {
        return Error{"bad difference runs"};
      }
      std::fill_n(to, static_cast<std::size_t>(zeros), 0);
      to += zeros;
      zeros_left -= zeros;
      std::memmove(to, from, static_cast<std::size_t>(bytes));
      to += bytes;
      from += bytes;
      changes_left -= bytes;
    }
    if (zeros_left != 0 || changes_left != 0) return Error{"bad difference runs"};
    return run_ops(control_at, control, diff, output, fields[0]);
  }

  // Runs a segment's operations over its expanded streams.
  Status run_ops(unsigned char* control_at, std::uint64_t control, std::uint64_t diff,
                 std::uint64_t output, std::uint64_t kind = 0) {
    unsigned char* const diff_at = segment_;
    unsigned char* const literal_at = diff_at + diff;
    Status step = success();
    ControlReader ops(control_at, control_at + control);
    std::uint64_t diff_left = diff;
    std::uint64_t literal_left = output - diff;
    unsigned char* next_diff = diff_at;
    unsigned char* next_literal = literal_at;
    while (!ops.done()) {
      std::uint64_t seek = 0;
      std::uint64_t add = 0;
      std::uint64_t literal = 0;
      if (!ops.varint(seek) || !ops.varint(add) || !ops.varint(literal)) {
        return Error{"bad operation"};
      }
      if (add == 0 && literal == 0) return Error{"bad operation"};
      if (add > diff_left || literal > literal_left) return Error{"segment does not add up"};
      // Zigzag: even is forwards, odd backwards.
      const std::uint64_t distance = (seek >> 1) + (seek & 1);
      if ((seek & 1) == 0 ? distance > source_size_ - position_ : distance > position_) {
        return Error{"seek out of the source"};
      }
      position_ = (seek & 1) == 0 ? position_ + distance : position_ - distance;
      if (add > source_size_ - position_) return Error{"copy past the end of the source"};
      step = kind == 1 ? add_to_prediction(next_diff, static_cast<std::size_t>(add))
                       : add_to_base(next_diff, static_cast<std::size_t>(add));
      if (!step.ok()) return step;
      next_diff += add;
      diff_left -= add;
      step = emit(next_literal, static_cast<std::size_t>(literal));
      if (!step.ok()) return step;
      next_literal += literal;
      literal_left -= literal;
    }
    if (diff_left != 0 || literal_left != 0) return Error{"segment does not add up"};
    return success();
  }

  // The base's bytes from the position on plus the difference bytes, made in
  // place over the difference.
  Status add_to_base(unsigned char* diff, std::size_t length) {
    return walk_base(length, [&](const unsigned char* base, std::size_t n) {
      for (std::size_t i = 0; i < n; ++i) diff[i] = static_cast<unsigned char>(diff[i] + base[i]);
      Status wrote = emit(diff, n);
      diff += n;
      return wrote;
    });
  }

  // The same against the base's bytes with their references predicted: the
  // addition's base bytes are gathered first, as the prediction of one
  // reference reads the bytes before it.
  Status add_to_prediction(unsigned char* diff, std::size_t length) {
    const std::uint64_t from = position_;
    unsigned char* to = scratch_;
    held_ = 0;
    Status step = walk_base(length, [&](const unsigned char* base, std::size_t n) {
      std::copy_n(base, n, to);
      to += n;
      held_ += n;
      return success();
    });
    held_ = 0;
    if (!step.ok()) return step;
    predict_references(transform_, from, scratch_, length);
    for (std::size_t i = 0; i < length; ++i) {
      diff[i] = static_cast<unsigned char>(diff[i] + scratch_[i]);
    }
    return emit(diff, length);
  }

  // Gives `visit` the base's bytes from the position on, `length` of them,
  // piece by piece, and moves the position past them. The publisher plans
  // its deltas on a model of these reads (publish/rebuild_reads.h), which a
  // test holds to the same count.
  template <typename Visit>
  Status walk_base(std::size_t length, Visit visit) {
    while (length > 0) {
      const unsigned char* base = nullptr;
      std::size_t n = 0;
      if (position_ >= cached_from_ && position_ - cached_from_ < cached_) {
        const auto offset = static_cast<std::size_t>(position_ - cached_from_);
        base = base_.data() + offset;
        n = std::min(length, cached_ - offset);
      } else if (length < kSmallRead && source_size_ > base_.size()) {
        // A short match elsewhere: keep the cache where the next additions
        // most likely read.
        const std::uint64_t page = position_ / kPageSize;
        Result<std::size_t> slot = page_slot(page, length);
        if (!slot.ok()) return slot.error_value();
        const auto offset = static_cast<std::size_t>(position_ - page * kPageSize);
        base = pages_.data() + slot.value() * kPageSize + offset;
        n = std::min(length, page_size_[slot.value()] - offset);
      } else {
        // A base that fits is read whole, once; an addition that runs on
        // from the cached bytes fills the buffer from there; one after a
        // jump takes in a little before it and what nearby additions read.
        std::uint64_t from = 0;
        std::size_t most = base_.size();
        if (source_size_ > base_.size()) {
          if (cached_ > 0 && position_ == cached_from_ + cached_) {
            from = position_;
          } else {
            from = position_ - std::min<std::uint64_t>(position_, kSourceBehind);
            most = std::min(
                most, static_cast<std::size_t>(position_ - from) + std::max(length, kJumpRead));
          }
        }
        const auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(most, source_size_ - from));
        Status charged = charge(want, length);
        if (!charged.ok()) return charged;
        cached_ = 0;
        Status read = read_base(from, base_.data(), want);
        if (!read.ok()) return read;
        cached_from_ = from;
        cached_ = want;
        continue;
      }
      Status visited = visit(base, n);
      if (!visited.ok()) return visited;
      length -= n;
      position_ += n;
    }
    return success();
  }

  // The slot that holds `page`, read into the least recently used one when
  // no slot does.
  Result<std::size_t> page_slot(std::uint64_t page, std::size_t length) {
    ++page_clock_;
    std::size_t oldest = 0;
    for (std::size_t slot = 0; slot < kPages; ++slot) {
      if (page_of_[slot] == page + 1) {
        page_used_[slot] = page_clock_;
        return slot;
      }
      if (page_used_[slot] < page_used_[oldest]) oldest = slot;
    }
    const std::uint64_t from = page * kPageSize;
    const auto size =
        static_cast<std::size_t>(std::min<std::uint64_t>(kPageSize, source_size_ - from));
    Status charged = charge(size, length);
    if (!charged.ok()) return charged.error_value();
    page_of_[oldest] = 0;
    Status read = read_base(from, pages_.data() + oldest * kPageSize, size);
    if (!read.ok()) return read.error_value();
    page_of_[oldest] = page + 1;
    page_size_[oldest] = size;
    page_used_[oldest] = page_clock_;
    return oldest;
  }

  // Counts a read of `size` bytes of the base, made for an addition of which
  // `length` bytes are still to come, against what the rebuild may read:
  // a delta that makes the rebuild read its base over and over is refused
  // before the read, however the cache is outwitted.
  Status charge(std::size_t size, std::size_t length) {
    read_cost_ += size + kDelta2ReadCharge;
    const std::uint64_t made = written_ + held_ + length;
    if (read_cost_ > kDelta2ReadAllowance &&
        read_cost_ - kDelta2ReadAllowance > made * kDelta2ReadFactor) {
      return Error{"reads the source more than " + std::to_string(kDelta2ReadFactor) +
                   " times over"};
    }
    return success();
  }

  Status read_base(std::uint64_t from, unsigned char* to, std::size_t size) {
    for (std::size_t got = 0; got < size;) {
      Result<std::size_t> n = source_.read_at(from + got, to + got, size - got);
      if (!n.ok() && n.error_kind() == ErrorKind::kInterrupted) continue;
      if (!n.ok()) return n.error_value();
      if (n.value() == 0) return Error{"source ended early"};
      got += n.value();
    }
    return success();
  }

  // Hashes the bytes and gathers them into whole buffers for the writes.
  Status emit(const unsigned char* bytes, std::size_t n) {
    if (n == 0) return success();
    if (n > max_size_ - written_) {
      return Error{"output longer than " + std::to_string(max_size_) + " bytes"};
    }
    hash_.update(bytes, n);
    written_ += n;
    while (n > 0) {
      const std::size_t take = std::min(n, pending_.size() - pending_size_);
      std::copy_n(bytes, take, pending_.data() + pending_size_);
      pending_size_ += take;
      bytes += take;
      n -= take;
      if (pending_size_ == pending_.size()) {
        Status flushed = flush();
        if (!flushed.ok()) return flushed;
      }
    }
    return success();
  }

  Status flush() {
    const std::size_t n = pending_size_;
    pending_size_ = 0;
    return write_all(out_, pending_.data(), n);
  }

  const int format_;
  File& source_;
  const std::uint64_t source_size_;
  const std::uint64_t max_size_;
  File& out_;
  Sha256& hash_;
  ZSTD_DCtx* const dctx_;
  std::vector<unsigned char>& input_;
  unsigned char* const segment_;      // difference, literal, control, then runs
  std::vector<unsigned char>& base_;  // the base's bytes from cached_from_ on
  std::uint64_t cached_from_ = 0;
  std::size_t cached_ = 0;
  std::vector<unsigned char>& pages_;
  std::uint64_t page_of_[kPages] = {};  // the page number + 1 in each slot, 0 for none
  std::size_t page_size_[kPages] = {};
  std::uint64_t page_used_[kPages] = {};  // page_clock_ at the slot's last use
  std::uint64_t page_clock_ = 0;
  std::uint64_t read_cost_ = 0;          // the base's bytes read, plus a charge per read
  std::vector<unsigned char>& pending_;  // output not written yet
  std::size_t pending_size_ = 0;
  std::uint64_t position_ = 0;
  std::uint64_t written_ = 0;
  std::uint64_t held_ = 0;  // base bytes gathered for an addition, not yet made
  CodeTransform transform_;
  bool transformed_ = false;  // the file names the reference transform
  unsigned char* scratch_;    // an addition's base bytes, predicted
};

}  // namespace

void append_varint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

void append_delta2_op(std::string& control, std::int64_t seek, std::uint64_t add,
                      std::uint64_t literal) {
  const auto magnitude = seek < 0 ? 0 - static_cast<std::uint64_t>(seek)  // no overflow at min
                                  : static_cast<std::uint64_t>(seek);
  append_varint(control, seek < 0 ? 2 * magnitude - 1 : 2 * magnitude);
  append_varint(control, add);
  append_varint(control, literal);
}

void append_delta2_segment_header(std::string& out, const Delta2SegmentHeader& header) {
  append_varint(out, header.output);
  append_varint(out, header.control);
  append_varint(out, header.diff);
  for (const std::uint64_t packed : header.packed) append_varint(out, packed);
}

void append_delta3_segment_header(std::string& out, const Delta3SegmentHeader& header) {
  append_varint(out, header.kind);
  append_varint(out, header.output);
  append_varint(out, header.control);
  append_varint(out, header.diff);
  append_varint(out, header.runs);
  append_varint(out, header.changes);
  for (const std::uint64_t packed : header.packed) append_varint(out, packed);
}

namespace {

// Calls `run(zeros, from, count)` for each run of zeros in `diff` and the
// `count` non-zero bytes at `from` after it, in order.
template <typename Run>
void for_each_difference_run(const std::string& diff, Run run) {
  std::size_t i = 0;
  while (i < diff.size()) {
    const std::size_t zeros_from = i;
    while (i < diff.size() && diff[i] == 0) ++i;
    const std::size_t bytes_from = i;
    while (i < diff.size() && diff[i] != 0) ++i;
    run(bytes_from - zeros_from, bytes_from, i - bytes_from);
  }
}

}  // namespace

void split_delta3_differences(const std::string& diff, std::string& runs, std::string& changes) {
  runs.clear();
  changes.clear();
  for_each_difference_run(diff, [&](std::size_t zeros, std::size_t from, std::size_t count) {
    append_varint(runs, zeros);
    append_varint(runs, count);
    changes.append(diff, from, count);
  });
}

void append_inline_differences(std::string& out, const std::string& diff) {
  for_each_difference_run(diff, [&](std::size_t zeros, std::size_t from, std::size_t count) {
    append_varint(out, zeros);
    append_varint(out, count);
    out.append(diff, from, count);
  });
}

Delta2Workspace::Delta2Workspace() = default;
Delta2Workspace::~Delta2Workspace() = default;

Delta2Workspace::Parts* Delta2Workspace::parts() {
  if (parts_) return parts_.get();
  auto made = std::make_unique<Parts>();
  // A frame may not ask for a larger window than a segment, and zstd uses
  // the segment's space as its window instead of allocating one.
  if (!made->dctx ||
      ZSTD_isError(
          ZSTD_DCtx_setParameter(made->dctx.get(), ZSTD_d_windowLogMax, kDelta2WindowLog)) ||
      ZSTD_isError(ZSTD_DCtx_setParameter(made->dctx.get(), ZSTD_d_stableOutBuffer, 1))) {
    return nullptr;
  }
  parts_ = std::move(made);
  return parts_.get();
}

std::span<char> Delta2Workspace::between_rebuilds() {
  Parts* made = parts();
  if (made == nullptr) return {};
  // Each rebuild starts with nothing of its base cached.
  return {reinterpret_cast<char*>(made->base.data()), made->base.size()};
}

std::size_t Delta2Workspace::decoder_bytes() const {
  return parts_ ? ZSTD_sizeof_DCtx(parts_->dctx.get()) : 0;
}

Result<std::uint64_t> apply_delta2(File& delta, File& source, std::uint64_t source_size,
                                   std::uint64_t max_size, File& out, Sha256& hash,
                                   Delta2Workspace& workspace) {
  Delta2Workspace::Parts* parts = workspace.parts();
  if (parts == nullptr) return Error{"out of memory for the zstd decoder"};
  return Rebuilder(2, source, source_size, max_size, out, hash, *parts).run(delta);
}

Result<std::uint64_t> apply_delta3(File& delta, File& source, std::uint64_t source_size,
                                   std::uint64_t max_size, File& out, Sha256& hash,
                                   Delta2Workspace& workspace) {
  Delta2Workspace::Parts* parts = workspace.parts();
  if (parts == nullptr) return Error{"out of memory for the zstd decoder"};
  return Rebuilder(3, source, source_size, max_size, out, hash, *parts).run(delta);
}

Result<std::uint64_t> apply_delta4(File& delta, File& source, std::uint64_t source_size,
                                   std::uint64_t max_size, File& out, Sha256& hash,
                                   Delta2Workspace& workspace) {
  Delta2Workspace::Parts* parts = workspace.parts();
  if (parts == nullptr) return Error{"out of memory for the zstd decoder"};
  return Rebuilder(4, source, source_size, max_size, out, hash, *parts).run(delta);
}

}  // namespace bm
