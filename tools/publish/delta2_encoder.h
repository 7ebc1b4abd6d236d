// The publisher's delta of format 2 (package/delta2.h): byte-granular
// matches found over a suffix array of the base, each grown into an
// approximate match whose differences go to the difference stream, so that
// code whose addresses moved still comes from the base; what matches nothing
// goes literal. The streams are cut into segments and compressed with zstd.
//
// Memory: a file is matched in pieces of the new file against a window of
// the base around the same relative place (the whole base when it fits), so
// the encoder holds at most the window, its suffix array (4 bytes a byte),
// the piece and one segment, whatever the files' sizes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.h"
#include "base/result.h"
#include "package/code_references.h"

namespace bm::publish {

// Format 3 (package/delta2.h) is the same matching with the difference
// stream coded as runs of zeros and the changes between them, and, for a
// pair of x86-64 executables of one kind that fit one piece, the reference
// transform (package/code_references.h): the matches are found first, the
// moves of the image made from them, and each segment's differences taken
// against the base's bytes or their prediction, whichever packs smaller;
// the transform is kept when it saves more than its own bytes, else the
// delta is the plain one.
//
// Format 4 is format 3 with a segment that is one addition carried with its
// differences inline where that is smaller (a few bytes changed in place),
// and, for executables, moves taken from every stretch of a match that lies
// in a region on both sides, and the matches made again against the base's
// predicted bytes.
struct Delta2Options {
  int format = 2;  // 2, 3 or 4
  // zstd's, for the control and literal streams. The difference stream
  // holds most of the bytes, mostly zeros: level 15 makes it 2 to 7 % larger
  // than level 19 on real executables, in half the time.
  int level = 19;
  int difference_level = 15;
  // Format 3's runs and changes streams.
  int runs_level = 19;
  int changes_level = 19;
  // Whether format 3 also tries each segment's differences dense, as one
  // change, and keeps the smaller.
  bool dense_too = true;
  // Whether format 3 may predict x86-64 executables' references
  // (package/code_references.h), for files of one piece.
  bool transform = true;
  // Whether the matches are kept within the reads the updater allows a
  // rebuild (package/delta2.h): where an addition would take its reads past
  // the limit, its bytes go literal instead (see Delta2Writer::limit_reads).
  bool plan_reads = true;
  // Whether format 4 matches an executable again against the base's
  // predicted bytes (the second match costs about a third more time).
  bool match_predicted = true;
  std::uint64_t base_window = std::uint64_t{64} << 20;
  std::uint64_t new_piece = std::uint64_t{32} << 20;
  // Format 4 matches executables up to this size whole, for the transform
  // (a 72 MB exe takes about 650 MiB), where format 3 takes one piece only.
  std::uint64_t transform_whole = std::uint64_t{96} << 20;
  // The matching starts afresh every this many bytes of a piece, so that
  // the spans of one window are matched apart, at the same time, against
  // its one index; each from `match_lead` bytes before it (within its
  // piece), matched only to find the alignment it starts in. Where exact
  // matches are short (code whose addresses all moved), a span started
  // cold takes the first one as its alignment and may keep a poor one for
  // long: 1 MiB spans made a 23 MiB shared library's delta 21 % larger, and
  // 18 % with a lead of 64 KiB; 4 MiB spans made a 72 MB executable's
  // (matched in windows, with no transform) 8 % larger. 8 MiB spans with
  // that lead gave both and the real pairs' patches the same size as no
  // spans, and still give a 32 MiB piece four spans at once.
  std::uint64_t match_span = std::uint64_t{8} << 20;
  std::uint64_t match_lead = std::uint64_t{64} << 10;
  // The spans of a file that may carry the reference transform, matched in
  // one window: at 4 MiB every executable pair measured gets the delta it
  // gets with no spans, and the largest executable, often the patch's last
  // file to finish, twice as many workers as at 8 MiB.
  std::uint64_t transform_span = std::uint64_t{4} << 20;
};

struct Delta2Stats {
  std::uint64_t bytes = 0;    // the delta stream's, magic included
  std::uint64_t added = 0;    // new bytes made from the base's plus a difference
  std::uint64_t literal = 0;  // new bytes carried as they are
  std::uint64_t segments = 0;
  // Of `literal`, the bytes of matches carried as they are because the
  // updater's reads could not afford them.
  std::uint64_t replanned = 0;
};

// The same delta made in parts that may run at the same time. The new file
// is matched in pieces, each against the base's window for its place;
// consecutive pieces with the same window form one part, which indexes the
// window once. A piece is matched in spans (Delta2Options::match_span),
// numbered from the file's start, each of which any thread may match
// against the part's index. Each span's operations are kept until the
// writer takes them, in span order, and cuts them into the same segments as
// one pass.
struct Delta2Part {
  std::uint64_t window_start = 0;
  std::uint64_t window_size = 0;
  std::uint64_t first_piece = 0;  // pieces are numbered from the file's start
  std::uint64_t pieces = 0;
  std::uint64_t piece = 0;  // a piece's length, the last one's excepted
  std::uint64_t target_size = 0;
  std::uint64_t span = 0;  // a span's length, a piece's last one's excepted
  std::uint64_t first_span = 0;
  std::uint64_t spans = 0;
  std::uint64_t lead = 0;  // Delta2Options::match_lead
};

// Where span `first_span + k` of `part` lies in the new file.
struct Delta2Span {
  std::uint64_t index = 0;
  std::uint64_t at = 0;
  std::uint64_t length = 0;
};
Delta2Span delta2_span(const Delta2Part& part, std::uint64_t k);

// The parts of the delta of a `target_size` file from a `base_size` one, in
// order; none for an empty new file.
std::vector<Delta2Part> delta2_parts(std::uint64_t base_size, std::uint64_t target_size,
                                     const Delta2Options& options = {});

// About the most memory matching `part` holds: its window, the window's
// index and one span with its operations.
std::uint64_t delta2_part_memory(const Delta2Part& part);
// Of that, what the window and its index hold, and what matching one span.
std::uint64_t delta2_index_memory(const Delta2Part& part);
std::uint64_t delta2_span_memory(const Delta2Part& part);

struct Delta2Op {
  std::uint64_t at;  // in the base, for `add` > 0
  std::uint64_t add;
  std::uint64_t literal;
};

// An addition shorter than this may have to go literal for the updater's
// reads (a longer one brings more allowance than any read it causes), so
// the matching keeps its new bytes.
inline constexpr std::uint64_t kDelta2ShortAdd = 4096;

// One matched piece: its operations and, for each in turn, its `add`
// difference bytes and its `literal` bytes; and the new bytes of each
// addition shorter than kDelta2ShortAdd, in order.
struct Delta2Piece {
  std::uint64_t index = 0;
  std::vector<Delta2Op> ops;
  std::vector<unsigned char> bytes;
  std::vector<unsigned char> short_adds;
  std::uint64_t memory() const;  // what it holds
};

// A part's window of the base and its suffix array: built once, then read
// by any number of threads at once.
class Delta2Index {
 public:
  virtual ~Delta2Index() = default;
};
Result<std::unique_ptr<Delta2Index>> index_delta2_part(File& base, const Delta2Part& part);

// Matches span `k` of the part (delta2_span), reading it from `target`.
Result<Delta2Piece> match_delta2_span(const Delta2Index& index, File& target,
                                      const Delta2Part& part, std::uint64_t k);

// Matches the part's spans in order, reading its window of `base` and its
// spans of `target`, and gives each to `done` as soon as it is matched.
// Fails with the first read error or the first of `done`.
Status match_delta2_part(File& base, File& target, const Delta2Part& part,
                         const std::function<Status(Delta2Piece)>& done);

// One segment of the stream, cut but not yet compressed: segments are
// numbered from 0 and go in the stream in that order, after the magic.
struct Delta2Segment {
  std::uint64_t index = 0;
  std::string control;
  std::string diff;
  std::string literal;
  // Format 3 with a reference transform: the differences against the base's
  // predicted bytes, beside `diff`.
  std::string predicted;
  std::uint64_t memory() const;  // what it holds
};
using Delta2SegmentSink = std::function<Status(Delta2Segment)>;

// A segment as it goes in the stream: its header and compressed streams.
// Segments compress apart, on any thread, to the same bytes.
Result<std::string> compress_delta2_segment(const Delta2Segment& segment,
                                            const Delta2Options& options = {});

// The same for format 3 (package/delta2.h): the differences go as runs and
// changes, against the predicted bytes where the segment has them and that
// packs smaller; `saved` (when given) grows by what the prediction saved.
Result<std::string> compress_delta3_segment(const Delta2Segment& segment,
                                            const Delta2Options& options = {},
                                            std::uint64_t* saved = nullptr);

// The same, packed both without the prediction and with it where the
// segment has one and it packs smaller, and what the prediction saved: the
// transform is kept or not only once every segment is packed.
struct Delta3PackedSegment {
  std::string plain;
  std::string predicted;
  std::uint64_t saved = 0;
};
Result<Delta3PackedSegment> compress_delta3_segment_both(const Delta2Segment& segment,
                                                         const Delta2Options& options = {});

// What the stream starts with.
std::string_view delta2_magic();
// Format 3's (or 4's) start when the delta has no reference transform.
std::string delta3_plain_head(int format = 3);

// Whether a format 3 (or 4) delta of these sizes may carry the reference
// transform: then all of its matches are made before its first segment is
// cut. Format 4 takes a larger pair whole when both are `executables`
// (executable_heads).
bool delta3_may_transform(std::uint64_t base_size, std::uint64_t target_size,
                          const Delta2Options& options, bool executables = false);
// Whether both files start as a PE or an ELF file does (read from offset 0).
Result<bool> executable_heads(File& base, File& target);
// The parts such a delta is matched in: format 4 matches the whole file as
// one part (its spans still apart).
std::vector<Delta2Part> delta3_transform_parts(std::uint64_t base_size, std::uint64_t target_size,
                                               const Delta2Options& options);
// About the most memory planning its transform holds beside the matches.
std::uint64_t delta3_plan_memory(std::uint64_t base_size, std::uint64_t target_size,
                                 const Delta2Options& options);

struct ExeLayout;

// The reference transform of a base and new executable of one kind whose
// bytes `piece` matched whole: the base's regions, and the moves its
// matches make, within the updater's limits.
CodeTransform code_transform_of(const ExeLayout& old_layout, const ExeLayout& new_layout,
                                const Delta2Piece& piece, bool by_region = false);

// Such a delta in steps that may run on other threads: the spans' matches
// gathered in span order into one piece; the transform planned from them
// and both files' bytes; the segments cut by a writer that predicts from
// the plan and each packed both ways (compress_delta3_segment_both); then
// the transform's head and the predicted segments when the transform pays,
// else delta3_plain_head() and the plain ones.
void append_delta2_piece(Delta2Piece& whole, Delta2Piece&& span);
struct Delta3TransformPlan {
  std::vector<unsigned char> base;  // its bytes, which the prediction reads
  CodeTransform transform;
  std::string head;  // the magic and the transform
};
// None when the transform cannot help: the files are not executables of one
// kind, or no match moves an address. Format 4 matches the new file again
// against the base's predicted bytes (Delta2Options::match_predicted): then
// `matches` become that match's, which the segments are cut from with or
// without the transform.
Result<std::optional<Delta3TransformPlan>> plan_delta3_transform(File& base, File& target,
                                                                 std::uint64_t base_size,
                                                                 std::uint64_t target_size,
                                                                 Delta2Piece& matches,
                                                                 const Delta2Options& options);
// Whether the segments' savings are more than the transform's own bytes,
// those of `head` after the magic.
bool delta3_transform_pays(const std::string& head, std::uint64_t saved);

class Delta2SegmentWriter;

// Cuts the pieces' operations, given in piece order, into segments, and
// hands each to `sink` as soon as it is full.
class Delta2Writer {
 public:
  explicit Delta2Writer(Delta2SegmentSink sink);
  ~Delta2Writer();
  Delta2Writer(const Delta2Writer&) = delete;
  Delta2Writer& operator=(const Delta2Writer&) = delete;
  Status write(const Delta2Piece& piece);
  // With a transform, each segment also carries its differences against the
  // predicted bytes of `base` (the whole base, which outlives the writer).
  void predict(const CodeTransform* transform, const unsigned char* base);
  // Follows the updater's reads of the `source_size` byte source as the
  // delta is written, and carries the new bytes of a short addition
  // literal where keeping it would take the reads past the limit, so that
  // the updater never refuses the delta for them.
  void limit_reads(std::uint64_t source_size);
  // Hands over the last segment; the stats but their `bytes`, which the
  // sink knows.
  Result<Delta2Stats> finish();

 private:
  std::unique_ptr<Delta2SegmentWriter> writer_;
};

// Writes the delta (magic and segments) that rebuilds `target` from `base`
// to `out`, in `options.format`. Both are read from their start; fails with
// the first read or write error.
Result<Delta2Stats> encode_delta2(File& base, File& target, File& out,
                                  const Delta2Options& options = {});

}  // namespace bm::publish
