// Delta format 2: how a file of the new build is rebuilt from its base
// version, as the old bytes plus a difference (mostly zeros, for code whose
// addresses moved), new bytes, and jumps in the base, the three kinds kept
// apart so that each compresses well.
//
// After the magic "BMDELTA2", segments until the end of the delta, each
// making at most kDelta2SegmentOutput bytes of the file:
//   varint output        the bytes this segment makes, 1..kDelta2SegmentOutput
//   varint control       the control stream's length, 1..kDelta2SegmentControl
//   varint diff          the difference stream's length, 0..output; the
//                        literal stream's is output - diff
//   varint packed x 3    the control, difference and literal streams' frames'
//                        lengths: 0 for a stream of no bytes, else one zstd
//                        frame of that stream whose window is at most
//                        2^kDelta2WindowLog bytes
//   the three frames, in that order
// Varints are LEB128 (7 bits a byte, low first, at most 10 bytes). The
// control stream is operations, each three varints:
//   seek     the position in the base moves by this much (zigzag: 2n for n,
//            2n-1 for -n); it never leaves the base
//   add      that many bytes: the base's from the position on, each plus the
//            next difference byte (mod 256); the position moves past them
//   literal  that many bytes of the literal stream
// The position starts at 0 in the first segment and carries on from segment
// to segment. An operation makes at least one byte, and a segment's
// operations use its difference and literal streams exactly.
//
// Memory: the rebuild holds one segment's streams decompressed (at most
// kDelta2SegmentOutput + kDelta2SegmentControl bytes), fixed buffers for
// reading the delta and the base and for writing, the space of one frame
// (at most what zstd makes of kDelta2SegmentOutput bytes) and a zstd decoder
// that decodes the whole frame in one call, straight into the segment's
// space; it never holds a window or an input buffer of its own.
//
// Format 3 ("BMDELTA3") is format 2 with the difference stream coded sparse:
// a code delta's differences are mostly zeros with a few changed bytes
// between them, and the runs' lengths and the changed bytes compress far
// better apart than interleaved. After the magic:
//   varint transform     0: none; 1: the reference transform for x86-64
//                        executables (package/code_references.h), its
//                        regions and moves following (their layout at
//                        Rebuilder::read_transform in delta2.cc); a delta
//                        naming another is refused
// then segments until the end of the delta, each:
//   varint kind          0: the differences are against the base's bytes;
//                        1 (under transform 1 only): against the base's
//                        bytes with their references predicted, each
//                        addition's on its own
//   varint output, control, diff   as in format 2
//   varint runs          the runs stream's length, 0..kDelta3SegmentRuns
//   varint changes       the changes stream's length, 0..diff
//   varint packed x 4    the control, runs, changes and literal streams'
//                        frames' lengths, as in format 2
//   the four frames, in that order
// The segment's differences are the runs stream's pairs of varints in
// order, (zeros, bytes): that many zero differences, then that many of the
// changes stream's bytes (a change may be zero, where a short run of zeros
// costs less inline). A pair covers at least one difference, and the pairs
// use the segment's differences and its changes stream exactly. The rest is
// format 2's. The runs stream takes kDelta3SegmentRuns more bytes of the
// rebuild's memory, the transform a segment's more for an addition's
// predicted bytes and at most kMostAddressMoves moves (16 bytes each); the
// changes are expanded in the differences' own space.
//
// Format 4 ("BMDELTA4") is format 3 with its segment's kind split in two:
//   varint kind          bit 0: what the differences are against, as format
//                        3's kind (1 under transform 1 only); the bits above
//                        it the segment's layout:
//                          0: format 3's segment after its kind
//                          1: one addition of the segment's whole output
//                             from the position (no seek, no literal bytes):
//                             varint output (1..kDelta2SegmentOutput), then
//                             pairs of varints (zeros, bytes), each followed
//                             by its `bytes` changes as they are, until the
//                             pairs cover the output; a pair covers at least
//                             one difference
//                        any other kind is refused
// A file whose few changed bytes kept their places costs little more than
// those bytes: no frames, no control stream. Its publisher also matches an
// executable against the base's predicted bytes, which the updater need not
// know. The rebuild's memory is format 3's.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/file.h"
#include "base/result.h"
#include "crypto/crypto.h"

namespace bm {

inline constexpr char kDelta2Magic[] = "BMDELTA2";
// The segment's size bounds the rebuild's memory; a larger one compresses
// little better (on our own executables 2 % at twice this, 5 % at 1 MiB).
inline constexpr std::size_t kDelta2SegmentOutput = std::size_t{256} << 10;
inline constexpr std::size_t kDelta2SegmentControl = std::size_t{64} << 10;
inline constexpr int kDelta2WindowLog = 18;

inline constexpr char kDelta3Magic[] = "BMDELTA3";
inline constexpr std::size_t kDelta3SegmentRuns = std::size_t{64} << 10;

inline constexpr char kDelta4Magic[] = "BMDELTA4";

void append_varint(std::string& out, std::uint64_t value);

// One control operation, appended to a control stream.
void append_delta2_op(std::string& control, std::int64_t seek, std::uint64_t add,
                      std::uint64_t literal);

// A segment's header, before its three frames.
struct Delta2SegmentHeader {
  std::uint64_t output = 0;
  std::uint64_t control = 0;
  std::uint64_t diff = 0;
  std::uint64_t packed[3] = {0, 0, 0};
};
void append_delta2_segment_header(std::string& out, const Delta2SegmentHeader& header);

struct Delta3SegmentHeader {
  std::uint64_t kind = 0;
  std::uint64_t output = 0;
  std::uint64_t control = 0;
  std::uint64_t diff = 0;
  std::uint64_t runs = 0;
  std::uint64_t changes = 0;
  std::uint64_t packed[4] = {0, 0, 0, 0};  // control, runs, changes, literal
};
void append_delta3_segment_header(std::string& out, const Delta3SegmentHeader& header);
// A segment's differences as format 3 codes them: the runs stream in `runs`,
// the changes stream in `changes` (each emptied first).
void split_delta3_differences(const std::string& diff, std::string& runs, std::string& changes);
// The same runs and changes interleaved, as format 4's inline segment codes
// them: each run's two lengths, then its changed bytes, appended to `out`.
void append_inline_differences(std::string& out, const std::string& diff);

// What rebuilding from format 2 deltas allocates (its buffers and the zstd
// decoder), made at the first rebuild and kept for the next ones: a patch
// rebuilds up to thousands of files, most of them small, and allocating and
// clearing all of it for each cost more than the rebuild itself.
class Delta2Workspace {
 public:
  Delta2Workspace();
  ~Delta2Workspace();
  Delta2Workspace(const Delta2Workspace&) = delete;
  Delta2Workspace& operator=(const Delta2Workspace&) = delete;

  struct Parts;
  // Null when the parts cannot be had (out of memory for the decoder).
  Parts* parts();

  // What the zstd decoder holds now, its own buffers included; 0 before the
  // first rebuild.
  std::size_t decoder_bytes() const;

  // A buffer of the parts that no rebuild needs between rebuilds, for the
  // caller's own reads then (hashing the files a patch builds on); empty
  // when the parts cannot be had. Any rebuild overwrites it.
  std::span<char> between_rebuilds();

 private:
  std::unique_ptr<Parts> parts_;
};

// What a rebuild may read of its base, so that no delta, however it jumps
// about, makes it take much longer than a plain one: the bytes read plus
// kDelta2ReadCharge for each read (the cost of the call itself) stay within
// kDelta2ReadAllowance plus kDelta2ReadFactor times the bytes made.
// Reading from memory outruns hashing and writing by about that factor, so
// a rebuild at the limit takes a few times a plain one's time.
inline constexpr std::uint64_t kDelta2ReadFactor = 32;
inline constexpr std::uint64_t kDelta2ReadCharge = 4096;
inline constexpr std::uint64_t kDelta2ReadAllowance = std::uint64_t{1} << 20;

// How the rebuild reads its base (Rebuilder::walk_base in delta2.cc), which
// the publisher models to keep its deltas within the limit: a buffer of
// kDelta2BaseBuffer bytes (a base that fits is read into it whole, once),
// filled after a jump from kDelta2BaseBehind bytes before the position on
// with what nearby additions read (kDelta2JumpRead beyond the position, or
// the addition), and kDelta2Pages pages of kDelta2PageSize bytes, the least
// recently used replaced, for additions of fewer than kDelta2SmallRead bytes
// outside the buffer.
inline constexpr std::size_t kDelta2BaseBuffer = std::size_t{64} << 10;
inline constexpr std::uint64_t kDelta2BaseBehind = std::uint64_t{4} << 10;
inline constexpr std::size_t kDelta2JumpRead = std::size_t{16} << 10;
inline constexpr std::size_t kDelta2SmallRead = 1024;
inline constexpr std::size_t kDelta2PageSize = 4096;
inline constexpr std::size_t kDelta2Pages = 16;

// Rebuilds a file from a format 2 delta whose magic `delta` has already
// given; otherwise as apply_delta (package/patch_format.h). Errors: "bad
// segment header", "truncated segment", "bad compressed stream: {why}",
// "bad operation", "copy past the end of the source", "seek out of the
// source", "segment does not add up", "output longer than {max_size} bytes",
// "reads the source more than {kDelta2ReadFactor} times over", or a read or
// write error.
Result<std::uint64_t> apply_delta2(File& delta, File& source, std::uint64_t source_size,
                                   std::uint64_t max_size, File& out, Sha256& hash,
                                   Delta2Workspace& workspace);

// The same for format 3, whose magic `delta` has already given; its errors
// also "unknown transform {n}", "bad transform", "unknown segment kind {n}"
// and "bad difference runs".
Result<std::uint64_t> apply_delta3(File& delta, File& source, std::uint64_t source_size,
                                   std::uint64_t max_size, File& out, Sha256& hash,
                                   Delta2Workspace& workspace);

// The same for format 4, whose magic `delta` has already given; its errors
// format 3's.
Result<std::uint64_t> apply_delta4(File& delta, File& source, std::uint64_t source_size,
                                   std::uint64_t max_size, File& out, Sha256& hash,
                                   Delta2Workspace& workspace);

}  // namespace bm
