/*
 * Builds binary deltas in formats 2 and 3 from hand-written operations, applies them to a base
 * held in memory, and checks either the bytes, size and SHA-256 that come out or the exact error
 * text. A row's operations, differences and literal bytes go through the builder in test support,
 * which frames them as a segment; a magic (plus a file header in format 3) goes in front, and
 * apply_delta does the rest. Refusal tests start from a sound segment and spoil one part through
 * an edit callback. Further tests limit how much of the base is read, reuse one workspace, and
 * stop at a size limit.
 */
#include "package/delta2.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "base/text.h"
#include "package/code_references.h"
#include "package/patch_format.h"
#include "support/delta2_builder.h"
#include "support/memory_file.h"

namespace bm {
namespace {

using test::MemoryFile;

using Segment = test::Delta2Segment;
using test::stored_frame;

// The edit receives the segment's header and its array of compressed frames before they are
// joined, so a test can make the two disagree. In format 2, f[1] holds the differences and f[2]
// the literal bytes; in format 3, f[1] holds the runs and f[2] the changes.
template <typename Edit>
std::string segment(const Segment& s, Edit edit) {
  return test::delta2_segment(s, edit);
}
std::string segment(const Segment& s) { return test::delta2_segment(s); }
// An operation moves the base position by seek, adds the next `add` base bytes to as many
// differences, then copies `literal` bytes. The seek counts from the end of the previous addition
// and literals do not move the position: after op(100, 3, 2) the position is 103, so a seek of -53
// leads to 50.
std::string op(std::int64_t seek, std::uint64_t add, std::uint64_t literal) {
  return test::delta2_op(seek, add, literal);
}
// Gives target minus base, byte by byte and modulo 256, which is what the rebuild adds back. Both
// arguments must cover the same length, so callers cut the base to the range that the operation
// reads.
std::string diff_of(const std::string& target, const std::string& base) {
  return test::delta2_diff(target, base);
}

// The bytes are kept even when size holds an error, so a test can check how much was written
// before the rebuild stopped.
struct Rebuilt {
  Result<std::uint64_t> size;
  std::string bytes;
  std::string sha256;
};

// The delta's magic (and format 3's file header) before its segments.
std::string head(int format) { return format == 3 ? test::delta3_head() : kDelta2Magic; }
// A segment in either format.
std::string segment_as(int format, const Segment& s) {
  // The same Segment goes to either builder; the format 3 builder splits the plain differences
  // into runs and changes itself, so rows need not know the format.
  return format == 3 ? test::delta3_segment(s) : test::delta2_segment(s);
}

// Takes a complete delta, magic included. The default limit of 2^40 bytes is far above anything
// built here, so the size check only matters to tests that pass their own limit.
Rebuilt rebuild_delta(const std::string& whole, const std::string& source,
                      std::uint64_t max_size = std::uint64_t{1} << 40,
                      Delta2Workspace* workspace = nullptr) {
  MemoryFile delta(whole);
  MemoryFile source_file(source);
  MemoryFile out;
  Sha256 hash;
  // Without a workspace the shorter overload runs, so most tests cover that one and only the reuse
  // test shares state between rebuilds.
  Result<std::uint64_t> size =
      workspace ? apply_delta(delta, source_file, source.size(), max_size, out, hash, *workspace)
                : apply_delta(delta, source_file, source.size(), max_size, out, hash);
  // The hash was filled by apply_delta while it wrote; finishing it here lets a test compare it
  // with a hash of the expected bytes and so notice output that was written but not hashed.
  Result<Sha256Digest> digest = hash.finish();
  return {std::move(size), out.bytes(), digest.ok() ? lower_hex(digest.value()) : ""};
}
// Format 2 only: puts the magic in front, so callers pass just the segments.
Rebuilt rebuild(const std::string& body, const std::string& source,
                std::uint64_t max_size = std::uint64_t{1} << 40,
                Delta2Workspace* workspace = nullptr) {
  return rebuild_delta(kDelta2Magic + body, source, max_size, workspace);
}

std::string sha256_hex(const std::string& bytes) {
  Result<Sha256Digest> digest = sha256_of(bytes);
  return digest.ok() ? lower_hex(digest.value()) : "";
}

// Run pairs and transform fields are sequences of these numbers. Each byte carries seven bits, so
// 200 or 300 takes two bytes and the stream's length differs from the count of values.
std::string varints(std::initializer_list<std::uint64_t> values) {
  std::string out;
  for (const std::uint64_t v : values) append_varint(out, v);
  return out;
}

// The i / 253 term breaks the period of 256 that i * seed alone would have. Bytes one page of 4096
// apart differ by 16 or 17, and bytes 65536 apart by 3 or 4 (modulo 256), so a rebuild that reads
// the wrong page cannot produce the right bytes by luck.
std::string pattern(std::size_t size, unsigned seed) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(i * seed + i / 253);
  return s;
}

// Both formats rebuild the same segments alike: format 3 differs in how
// the differences are coded only.
TEST(ApplyDelta2, Rebuilds) {
  for (const int format : {2, 3}) {
    SCOPED_TRACE(format);
    // Hides the file's own segment() helpers inside the loop, so that each row below is written
    // once and built in the format under test.
    const auto segment = [format](const Segment& s) { return segment_as(format, s); };
    const std::string base = pattern(200000, 7);  // longer than the base read buffer
    const std::string near = pattern(150000, 11);
    const std::string full(kDelta2SegmentOutput, 'L');
    // Seeks in the rows follow from the previous addition's end. In the alternating row, 100000 +
    // 2000 - 97899 = 4101 lies on page 1 and 4102 + 65536 = 69638 on page 17; in the row with
    // literals, 103 - 53 = 50 and 50 + 70000 + 5 = 70055. In the last row the first segment is all
    // literal, so the second still reads base[0].
    const struct {
      const char* name;
      std::string body;
      std::string expected;
    } kCases[] = {
        {"no segments: an empty file", "", ""},
        {"literal only", segment({op(0, 0, 5), "", "hello"}), "hello"},
        {"differences wrapping around, up to the base's last byte",
         segment({op(190000, 10000, 0), diff_of(near.substr(0, 10000), base.substr(190000)), ""}),
         near.substr(0, 10000)},
        {"a short addition across two pages of a large base",
         segment({op(8190, 10, 0), diff_of(near.substr(0, 10), base.substr(8190, 10)), ""}),
         near.substr(0, 10)},
        {"short additions alternating between pages 16 apart, away from the cached bytes",
         segment({op(100000, 2000, 0) + op(-97899, 1, 0) + op(65536, 2, 0) + op(-65538, 1, 0) +
                      op(65536, 1, 0),
                  diff_of(near.substr(0, 2000), base.substr(100000, 2000)) +
                      diff_of("abcde", base.substr(4101, 1) + base.substr(69638, 2) +
                                           base.substr(4102, 1) + base.substr(69639, 1)),
                  ""}),
         near.substr(0, 2000) + "abcde"},
        {"seek back and forwards, literal between additions",
         segment({op(100, 3, 2) + op(-53, 70000, 0) + op(5, 1, 0),
                  diff_of("abc", base.substr(100, 3)) +
                      diff_of(near.substr(0, 70000), base.substr(50, 70000)) +
                      diff_of("z", base.substr(70055, 1)),
                  "XY"}),
         "abcXY" + near.substr(0, 70000) + "z"},
        {"the position carries on into the next segment",
         segment({op(1000, 4, 0), diff_of("wxyz", base.substr(1000, 4)), ""}) +
             segment({op(0, 2, 0), std::string(2, '\0'), ""}),
         "wxyz" + base.substr(1004, 2)},
        {"a segment of the most bytes",
         segment({op(0, 0, full.size()), "", full}) +
             segment({op(0, 1, 0), std::string(1, '\1'), ""}),
         full + static_cast<char>(base[0] + 1)},
    };
    for (const auto& c : kCases) {
      SCOPED_TRACE(c.name);
      const Rebuilt got = rebuild_delta(head(format) + c.body, base);
      ASSERT_TRUE(got.size.ok()) << got.size.error();
      // The returned size is the rebuild's own count and is checked apart from the bytes that
      // reached the file.
      EXPECT_EQ(got.size.value(), c.expected.size());
      EXPECT_EQ(got.bytes, c.expected);
      EXPECT_EQ(got.sha256, sha256_hex(c.expected));
    }
  }
}

// Format 3's differences: runs of zeros and changes between them, a change
// that is zero, runs that end in zeros, one change for all; each expanded
// into the same bytes.
TEST(ApplyDelta3, ExpandsTheDifferenceRuns) {
  const std::string base = pattern(5000, 7);
  // 509 differences in all: 8 bytes with zeros on both sides of the changes, 300 zeros, a single
  // 9, then 200 zeros that end the stream. Every row below has to cover exactly these 509.
  const std::string diff = std::string("\0\0\x05\x07\0\0\0\x01", 8) + std::string(300, '\0') +
                           "\x09" + std::string(200, '\0');
  // The expected bytes are worked out here by plain addition modulo 256, without the run coding,
  // so all rows are held to one result.
  std::string expected = base.substr(100, diff.size());
  for (std::size_t i = 0; i < diff.size(); ++i) {
    expected[i] = static_cast<char>(expected[i] + diff[i]);
  }
  const Segment s{op(100, diff.size(), 2), diff, "ok"};
  // Runs come in pairs, a count of zeros and then a count of changes. {2, 6, 300, 1, 200, 0}
  // covers 2 + 6 + 300 + 1 + 200 = 509 and carries the three zeros between 7 and 1 as changes of
  // value zero. The last row splits the final 200 zeros into two pairs of 100 with no changes,
  // which is allowed because each pair still covers something.
  const struct {
    const char* name;
    std::string runs;
    std::string changes;
  } kCases[] = {
      {"each run of zeros apart", "", ""},
      {"short runs of zeros among the changes", varints({2, 6, 300, 1, 200, 0}),
       diff.substr(2, 6) + "\x09"},
      {"all one change", varints({0, diff.size()}), diff},
      {"pairs of zeros alone", varints({2, 0, 0, 2, 3, 1, 300, 1, 100, 0, 100, 0}),
       "\x05\x07\x01\x09"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string body = test::delta3_segment(s, [&](Delta3SegmentHeader& h, std::string* f) {
      // The first row keeps the builder's own split; the others replace it.
      if (c.runs.empty()) return;
      // Header sizes count the bytes of the streams before compression, so they must be set along
      // with the frames. The total of differences stays as the builder wrote it, since only their
      // coding changes.
      h.runs = c.runs.size();
      h.changes = c.changes.size();
      f[1] = stored_frame(c.runs);
      f[2] = stored_frame(c.changes);
    });
    const Rebuilt got = rebuild_delta(test::delta3_head() + body, base);
    ASSERT_TRUE(got.size.ok()) << got.size.error();
    EXPECT_EQ(got.bytes, expected + "ok");
  }
}

// The writer's side of the runs: each run of zeros, then the bytes up to the
// next zero; what the streams held before is gone.
TEST(Delta3Differences, SplitIntoRunsOfZerosAndTheChangesBetween) {
  // An empty input gives no pair at all: a pair of 0 and 0 would cover nothing, and the rebuild
  // refuses such a pair. Zeros at the end still need a closing 0 for the changes, as in {2, 2, 3,
  // 1, 1, 0}, which adds up to the 9 bytes given.
  const struct {
    const char* name;
    std::string diff;
    std::string runs;
    std::string changes;
  } kCases[] = {
      {"no differences", "", "", ""},
      {"zeros only", std::string(5, '\0'), varints({5, 0}), ""},
      {"changes only", "\x01\x02", varints({0, 2}), "\x01\x02"},
      {"zeros, changes, zeros", std::string("\0\0\x05\x07\0\0\0\x01\0", 9),
       varints({2, 2, 3, 1, 1, 0}), "\x05\x07\x01"},
      {"a run past one varint byte", std::string(200, '\0') + "\xff", varints({200, 1}), "\xff"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string runs = "stale";
    std::string changes = "stale";
    split_delta3_differences(c.diff, runs, changes);
    EXPECT_EQ(runs, c.runs);
    EXPECT_EQ(changes, c.changes);
  }
}

// Format 3's reference transform in the delta's header, and a segment of
// kind 1 against the predicted base: the rebuild predicts the base bytes of
// each addition as the shared prediction does, and refuses a transform
// outside its limits before any segment.
struct TransformHead {
  // The defaults describe one region in an image of 64 KiB. The count is kept apart from the
  // region bytes so that a row can claim more regions than it lists.
  std::uint64_t image_base = 0;
  std::uint64_t image_size = 0x10000;
  std::string regions;  // varints as the header has them, after the count
  std::uint64_t region_count = 1;
  std::string moves;  // the moves' stream
};
// Writes the fields in the order the rebuild reads them: the marker 1 for a transform, image base,
// image size, region count, regions, then the moves.
std::string transform_head(const TransformHead& t) {
  std::string out = std::string(kDelta3Magic) + '\1';
  append_varint(out, t.image_base);
  append_varint(out, t.image_size);
  append_varint(out, t.region_count);
  out += t.regions;
  // The moves carry two sizes, first that of the plain stream and then that of its compressed
  // frame. With no moves there is no frame either, and both sizes are 0.
  append_varint(out, t.moves.size());
  const std::string frame = t.moves.empty() ? "" : stored_frame(t.moves);
  append_varint(out, frame.size());
  return out + frame;
}

TEST(ApplyDelta3, PredictsReferencesUnderTheTransform) {
  // Code with a call at 10 to 0x1800 and one at 20 to 0x3000, the base's
  // image addresses 0x1000 on; from 0x2000 on the image moved 0x40 up.
  std::string base = pattern(5000, 7);
  // Writes an x86 call: opcode E8 and a 32-bit distance, low byte first, counted from the end of
  // the five-byte instruction. Offset 0 of the base is image address 0x1000, so the call at 10 to
  // 0x1800 stores 0x1800 - 0x100F = 0x7F1.
  const auto call = [&](std::size_t at, std::uint32_t target) {
    base[at] = '\xE8';
    const std::uint32_t rel = target - static_cast<std::uint32_t>(0x1000 + at + 5);
    for (std::size_t i = 0; i < 4; ++i) base[at + 1 + i] = static_cast<char>(rel >> (8 * i));
  };
  // Has to come before the two calls, which lie inside these 64 bytes and would be overwritten.
  for (std::size_t i = 0; i < 64; ++i) base[i] = 0x11;  // no opcodes by chance
  call(10, 0x1800);
  call(20, 0x3000);
  TransformHead t;
  // One region: base offset 0, 4000 bytes long, at image address 0x1000, kind 1 for code.
  t.regions = varints({0, 4000, 0x1000, 1});
  // A count, then an address and a shift for each move. The second address is stored as the
  // distance from the first, 0x1000 + 0x1000 = 0x2000. Zigzag coding doubles a shift that is not
  // negative, so 0x80 stands for 0x40.
  t.moves = varints({2, 0x1000, 0, 0x1000, 0x80});  // zigzag 0x80: 0x40 up
  const std::string head = transform_head(t);
  // The same transform as a structure, for calling the predictor directly. Comparing its result
  // with the rebuild's shows that the header was decoded to these values.
  CodeTransform transform;
  transform.image_size = 0x10000;
  transform.regions = {{0, 4000, 0x1000, RegionKind::kCode}};
  transform.moves = {{0x1000, 0}, {0x2000, 0x40}};
  // The call at 20 stores 0x3000 - 0x1019 = 0x1FE7. Its target is past 0x2000 and moves up 0x40,
  // so the predicted distance is 0x2027.
  std::string expected = base.substr(0, 100);
  predict_references(transform, 0, reinterpret_cast<unsigned char*>(expected.data()), 100);
  ASSERT_EQ(expected.substr(0, 10), base.substr(0, 10));
  ASSERT_EQ(expected.substr(10, 5), base.substr(10, 5)) << "the first call's target did not move";
  ASSERT_NE(expected.substr(20, 5), base.substr(20, 5)) << "the second call's did";
  {
    SCOPED_TRACE("each kind of reference, by hand");
    // Pointers are stored as eight bytes, low byte first.
    const auto u64 = [](std::uint64_t v) {
      std::string out(8, '\0');
      for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<char>(v >> (8 * i));
      return out;
    };
    // Here the expected bytes are written out by hand, so an error in predict_references shows
    // even though the rebuild uses the same function.
    CodeTransform kinds = transform;
    // Pointers hold full addresses, so the image base has to come off before the moves are looked
    // up: 0x140002100 is image address 0x2100. The calls and the 32-bit image addresses do not use
    // the base.
    kinds.image_base = 0x140000000;
    kinds.regions = {{0, 16, 0x1000, RegionKind::kCode},
                     {16, 32, 0x1100, RegionKind::kPointers},
                     {48, 16, 0x1200, RegionKind::kImageAddresses}};
    // A call to 0x3000 from 0x1000 (rel 0x1FFB), lea rax, [rip + 0x2800]
    // from 0x1005; pointers to 0x1100 (not moved), 0x2100 (moved), one out
    // of the image, and bytes that are none; image addresses 0x2200, 0x10
    // (below the first move), and 0x20000 (out of the image).
    std::string bytes =
        std::string("\xE8\xFB\x1F\x00\x00\x48\x8D\x05\xF4\x17\x00\x00\x11\x11\x11\x11", 16) +
        u64(0x140001100) + u64(0x140002100) + u64(0x150000000) +
        std::string("\x11\x11\x11\x11\x00\x21\x00\x40", 8) +
        std::string("\x00\x22\x00\x00\x10\x00\x00\x00\x00\x00\x02\x00\x11\x11\x11\x11", 16);
    // Starts as a copy, so each reference that must stay as it is gets checked along with the four
    // that change... the pointers and addresses outside the image, and those below 0x2000, are not
    // replaced below.
    std::string want = bytes;
    want.replace(1, 4, "\x3B\x20\x00\x00", 4);  // 0x1FFB + 0x40
    // The lea is seven bytes long and ends at 0x100C; 0x100C + 0x17F4 = 0x2800, which lies in the
    // part that moved.
    want.replace(8, 4, "\x34\x18\x00\x00", 4);  // 0x17F4 + 0x40
    want.replace(24, 8, u64(0x140002140));
    // 0x2200 becomes 0x2240. The next value, 0x10, has no move at or below it, and 0x20000 is past
    // the image size of 0x10000, so both stay.
    want.replace(48, 4, "\x40\x22\x00\x00", 4);
    predict_references(kinds, 0, reinterpret_cast<unsigned char*>(bytes.data()), bytes.size());
    EXPECT_EQ(bytes, want);

    // Offsets as ELF's unwind records have them: from their own place
    // (0x1F00 + 0x200 = 0x2100, moved; 0x1F04 - 0x100 = 0x1E04, not), and
    // as its unwind index has them, from the region's start (0x1F00 +
    // 0x180 = 0x2080, moved).
    CodeTransform unwind = transform;
    // The offsets themselves sit below 0x2000, where the shift is 0, so the target's whole shift
    // goes into the stored value: 0x200 becomes 0x240 and 0x180 becomes 0x1C0.
    unwind.regions = {{0, 8, 0x1F00, RegionKind::kRelative},
                      {8, 4, 0x1F00, RegionKind::kFromRegion}};
    std::string offsets("\x00\x02\x00\x00\x00\xFF\xFF\xFF\x80\x01\x00\x00", 12);
    const std::string moved("\x40\x02\x00\x00\x00\xFF\xFF\xFF\xC0\x01\x00\x00", 12);
    predict_references(unwind, 0, reinterpret_cast<unsigned char*>(offsets.data()), offsets.size());
    EXPECT_EQ(offsets, moved);
  }
  // With all differences zero the output is exactly what the rebuild took as its base, so the next
  // checks can read the prediction straight from the result.
  const Segment zeros{op(0, 100, 0), std::string(100, '\0'), ""};
  const auto kind = [](std::uint64_t k) {
    return [k](Delta3SegmentHeader& h, std::string*) { h.kind = k; };
  };
  {
    SCOPED_TRACE("kind 1: against the prediction");
    const Rebuilt got = rebuild_delta(head + test::delta3_segment(zeros, kind(1)), base);
    ASSERT_TRUE(got.size.ok()) << got.size.error();
    EXPECT_EQ(got.bytes, expected);
  }
  {
    SCOPED_TRACE("kind 0 under the same transform: against the base's bytes");
    // The header's transform alone changes nothing: a segment has to ask for the prediction
    // through its kind, and the builder's default is 0.
    const Rebuilt got = rebuild_delta(head + test::delta3_segment(zeros), base);
    ASSERT_TRUE(got.size.ok()) << got.size.error();
    EXPECT_EQ(got.bytes, base.substr(0, 100));
  }
  {
    SCOPED_TRACE("an addition cut in the call's middle predicts neither part");
    // The first addition ends at 22, while the call takes up 20 to 24. Each addition is predicted
    // by itself and sees only part of the instruction, so the bytes come out as they are in the
    // base.
    const Rebuilt got = rebuild_delta(
        head + test::delta3_segment({op(0, 22, 0) + op(0, 78, 0), std::string(100, '\0'), ""},
                                    kind(1)),
        base);
    ASSERT_TRUE(got.size.ok()) << got.size.error();
    EXPECT_EQ(got.bytes.substr(20, 5), base.substr(20, 5));
  }

  const Segment sound{op(0, 100, 0), std::string(100, '\0'), ""};
  const std::string segment1 = test::delta3_segment(sound, kind(1));
  // Edits a copy of the sound header and appends a sound segment, so the fault can only lie in the
  // transform.
  const auto with = [&](auto edit) {
    TransformHead h = t;
    edit(h);
    return transform_head(h) + segment1;
  };
  const struct {
    const char* name;
    std::string delta;
    const char* error;
  } kCases[] = {
      {"an image over 4 GiB", with([](TransformHead& h) { h.image_size = (1ull << 32) + 1; }),
       "bad transform"},
      {"no regions", with([](TransformHead& h) {
         // Count and bytes are both emptied so that they agree; having no region is itself the
         // fault.
         h.region_count = 0;
         h.regions.clear();
       }),
       "bad transform"},
      {"more regions than the limit",
       with([](TransformHead& h) { h.region_count = kMostCodeRegions + 1; }), "bad transform"},
      {"a region past the base", with([](TransformHead& h) {
         // 4000 + 1001 = 5001, one byte past the base of 5000.
         h.regions = varints({4000, 1001, 0x1000, 1});
       }),
       "bad transform"},
      {"a region of no bytes", with([](TransformHead& h) {
         h.regions = varints({0, 0, 0x1000, 1});
       }),
       "bad transform"},
      {"a region of an unknown kind", with([](TransformHead& h) {
         h.regions = varints({0, 10, 0x1000, kLastRegionKind + 1});
       }),
       "bad transform"},
      {"regions cut short", with([](TransformHead& h) { h.region_count = 2; }), "bad transform"},
      {"no moves' bytes", with([](TransformHead& h) { h.moves.clear(); }), "bad transform"},
      {"no moves", with([](TransformHead& h) { h.moves = varints({0}); }), "bad transform"},
      {"a second move at the first's address", with([](TransformHead& h) {
         // The second address is stored as a distance of 0 from the first, but the addresses have
         // to rise from move to move.
         h.moves = varints({2, 0x1000, 0, 0, 2});
       }),
       "bad transform"},
      {"a move past the image", with([](TransformHead& h) {
         // The image has addresses 0 to 0xFFFF, so a move that starts at 0x10000 is the first one
         // outside.
         h.moves = varints({1, 0x10000, 0});
       }),
       "bad transform"},
      {"a move farther than the image", with([](TransformHead& h) {
         // Zigzag 0x20002 is a shift of 0x10001, one more than the image size.
         h.moves = varints({1, 0x1000, 0x20002});
       }),
       "bad transform"},
      {"moves cut short", with([](TransformHead& h) {
         // The count says two moves and the stream ends after one.
         h.moves = varints({2, 0x1000, 0});
       }),
       "bad transform"},
      {"bytes after the moves", with([](TransformHead& h) {
         // One move uses up the first three numbers; the 7 left over must not be ignored.
         h.moves = varints({1, 0x1000, 0, 7});
       }),
       "bad transform"},
      {"a header cut short", transform_head(t).substr(0, 12), "truncated segment"},
      {"an unknown segment kind", head + test::delta3_segment(sound, kind(2)),
       "unknown segment kind 2"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Rebuilt got = rebuild_delta(c.delta, base);
    ASSERT_FALSE(got.size.ok()) << got.bytes.size();
    EXPECT_EQ(got.size.error(), c.error);
  }
}

// As format 2's refusals, for what format 3 adds and for the checks it
// shares with format 2 through its own header.
TEST(ApplyDelta3, RefusesMalformedDeltas) {
  // Each digit equals its own offset, so a result shows directly which bytes were read.
  const std::string base = "0123456789";
  // "2" then "34" plus one, then two literal bytes.
  const Segment sound{op(2, 3, 2), std::string("\0\x01\x01", 3), "ab"};
  using H = Delta3SegmentHeader;
  // Replaces the runs and keeps their size in the header true, so that the check of the contents
  // is reached and not the one for sizes. An empty stream has to come without a frame.
  const auto runs = [](std::string r) {
    return [r](H& h, std::string* f) {
      h.runs = r.size();
      f[1] = r.empty() ? "" : stored_frame(r);
    };
  };
  const std::string whole_sound = test::delta3_segment(sound);
  // The sound segment makes 5 bytes from 3 differences, coded as the pair {1, 2} with two changes.
  // So \x02\x02 covers 4 of 3, \0\x03 wants three changes where two exist, \x01\x01 covers only 2,
  // and the high bit of \x82 promises a byte that never comes. Kind 1 is unknown here because the
  // file header has no transform.
  const struct {
    const char* name;
    std::string delta;
    const char* error;
  } kCases[] = {
      {"an unknown transform", std::string(kDelta3Magic) + "\x02" + whole_sound,
       "unknown transform 2"},
      {"no file header", std::string(kDelta3Magic), "truncated segment"},
      {"an unknown segment kind",
       test::delta3_head() + test::delta3_segment(sound, [](H& h, std::string*) { h.kind = 1; }),
       "unknown segment kind 1"},
      {"no output",
       test::delta3_head() + test::delta3_segment(sound, [](H& h, std::string*) { h.output = 0; }),
       "bad segment header"},
      {"control too long",
       test::delta3_head() +
           test::delta3_segment(sound,
                                [](H& h, std::string*) { h.control = kDelta2SegmentControl + 1; }),
       "bad segment header"},
      {"more difference than output",
       test::delta3_head() + test::delta3_segment(sound, [](H& h, std::string*) { h.diff = 6; }),
       "bad segment header"},
      {"runs longer than their room",
       test::delta3_head() +
           test::delta3_segment(sound, [](H& h, std::string*) { h.runs = kDelta3SegmentRuns + 1; }),
       "bad segment header"},
      {"more changes than differences",
       test::delta3_head() + test::delta3_segment(sound, [](H& h, std::string*) { h.changes = 4; }),
       "bad segment header"},
      {"runs without their frame",
       test::delta3_head() + test::delta3_segment(sound, [](H&, std::string* f) { f[1].clear(); }),
       "bad compressed stream: a stream without its frame"},
      {"changes frame shorter than its stream",
       test::delta3_head() +
           test::delta3_segment(sound, [](H&, std::string* f) { f[2] = stored_frame("\x01"); }),
       "bad compressed stream: shorter than its stream"},
      {"literal frame cut short",
       test::delta3_head() + whole_sound.substr(0, whole_sound.size() - 1), "truncated segment"},
      {"a pair that covers nothing",
       test::delta3_head() + test::delta3_segment(sound, runs(std::string("\0\0\x01\x02", 4))),
       "bad difference runs"},
      {"more zeros than there are",
       test::delta3_head() + test::delta3_segment(sound, runs("\x02\x02")), "bad difference runs"},
      {"a run of zeros far past the segment",
       test::delta3_head() +
           test::delta3_segment(sound, runs(std::string("\x80\x80\x80\x80\x80\x80\x01\x01", 8))),
       "bad difference runs"},
      {"more changes than the stream",
       test::delta3_head() + test::delta3_segment(sound, runs(std::string("\0\x03", 2))),
       "bad difference runs"},
      {"runs short of the differences",
       test::delta3_head() + test::delta3_segment(sound, runs(std::string("\x01\x01", 2))),
       "bad difference runs"},
      {"a run cut short", test::delta3_head() + test::delta3_segment(sound, runs("\x01\x82")),
       "bad difference runs"},
      {"an operation past the base",
       test::delta3_head() + test::delta3_segment({op(8, 3, 2), sound.diff, "ab"}),
       "copy past the end of the source"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Rebuilt got = rebuild_delta(c.delta, base);
    ASSERT_FALSE(got.size.ok()) << got.bytes;
    EXPECT_EQ(got.size.error(), c.error);
  }
  // The unbroken segment must rebuild, or the rows above could be failing for a reason they all
  // share. Digits 2, 3, 4 plus 0, 1, 1 give 245.
  const Rebuilt got = rebuild_delta(test::delta3_head() + whole_sound, base);
  ASSERT_TRUE(got.size.ok()) << got.size.error();
  EXPECT_EQ(got.bytes, "245ab");
}

// Each row makes a sound segment, breaks one thing, and expects the fault by
// name: a signed but faulty delta must stop the rebuild, never read or
// write outside what it was given.
TEST(ApplyDelta2, RefusesMalformedDeltas) {
  const std::string base = "0123456789";
  const Segment sound{op(2, 3, 2), std::string(3, '\0'), "ab"};
  using H = Delta2SegmentHeader;
  // Sound is 5 bytes of output, 3 of them differences. Seeking to 10, the very end of the base, is
  // allowed and only adding there fails, while 11 is refused as a seek; in the two-operation row 5
  // + 3 + 3 gives that 11. A 64-bit varint has at most ten bytes. Messages such as "Unknown frame
  // descriptor" are zstd's own texts and depend on its wording.
  const struct {
    const char* name;
    std::string body;
    const char* error;
  } kCases[] = {
      {"no output", segment(sound, [](H& h, std::string*) { h.output = 0; }), "bad segment header"},
      {"more output than a segment makes",
       segment(sound, [](H& h, std::string*) { h.output = kDelta2SegmentOutput + 1; }),
       "bad segment header"},
      {"no control", segment(sound, [](H& h, std::string*) { h.control = 0; }),
       "bad segment header"},
      {"control too long",
       segment(sound, [](H& h, std::string*) { h.control = kDelta2SegmentControl + 1; }),
       "bad segment header"},
      {"more difference than output", segment(sound, [](H& h, std::string*) { h.diff = 6; }),
       "bad segment header"},
      {"a varint of eleven bytes", std::string(10, '\xff') + "\x01", "bad segment header"},
      {"header cut short", segment(sound).substr(0, 4), "truncated segment"},
      {"frame cut short", segment(sound).substr(0, segment(sound).size() - 1), "truncated segment"},
      {"stream without a frame", segment(sound, [](H&, std::string* f) { f[1].clear(); }),
       "bad compressed stream: a stream without its frame"},
      {"frame for an empty stream",
       segment({op(0, 0, 2), "", "ab"}, [](H&, std::string* f) { f[1] = stored_frame("x"); }),
       "bad compressed stream: a frame for an empty stream"},
      {"frame longer than its stream",
       segment(sound, [](H&, std::string* f) { f[2] = stored_frame("abc"); }),
       "bad compressed stream: Destination buffer is too small"},
      {"frame shorter than its stream",
       segment(sound, [](H&, std::string* f) { f[2] = stored_frame("a"); }),
       "bad compressed stream: shorter than its stream"},
      {"bytes after the frame", segment(sound, [](H&, std::string* f) { f[2] += "x"; }),
       "bad compressed stream: bytes after the frame"},
      {"frame ends early",
       segment(sound, [](H&, std::string* f) { f[2] = f[2].substr(0, f[2].size() - 1); }),
       "bad compressed stream: the frame ends early"},
      // (One that arrives in pieces: a frame read whole decodes in place.)
      {"window larger than a segment",
       segment({op(0, 0, 100000), "", std::string(100000, 'w')},
               [](H&, std::string* f) { f[2] = stored_frame(std::string(100000, 'w'), 21); }),
       "bad compressed stream: Frame requires too much memory for decoding"},
      {"not a zstd frame", segment(sound, [](H&, std::string* f) { f[2] = "abcdefghijklmnop"; }),
       "bad compressed stream: Unknown frame descriptor"},
      {"an operation that makes nothing", segment({op(0, 0, 0), "", "ab"}), "bad operation"},
      {"an operation cut short", segment({op(0, 0, 2).substr(0, 2), "", "ab"}), "bad operation"},
      {"more literal than the stream", segment({op(0, 0, 3), "", "ab"}), "segment does not add up"},
      {"stream bytes left over", segment({op(0, 0, 1), "", "ab"}), "segment does not add up"},
      {"seek before the start", segment({op(-1, 1, 0), std::string(1, '\0'), ""}),
       "seek out of the source"},
      {"seek past the end", segment({op(11, 0, 1), "", "a"}), "seek out of the source"},
      {"seek within the source's size but past its end from the position",
       segment({op(5, 3, 0) + op(3, 0, 1), std::string(3, '\0'), "a"}), "seek out of the source"},
      {"seek to the end, then add", segment({op(10, 1, 0), std::string(1, '\0'), ""}),
       "copy past the end of the source"},
      {"addition one past the end", segment({op(5, 6, 0), std::string(6, '\0'), ""}),
       "copy past the end of the source"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Rebuilt got = rebuild(c.body, base);
    ASSERT_FALSE(got.size.ok()) << got.bytes;
    EXPECT_EQ(got.size.error(), c.error);
  }
  // Shows that the segment all rows start from is accepted as it stands, so each refusal comes
  // from its one edit.
  const Rebuilt got = rebuild(segment(sound), base);
  ASSERT_TRUE(got.size.ok()) << got.size.error();
  EXPECT_EQ(got.bytes, "234ab");
}

// A base that counts what the rebuild reads of it.
class CountedBase : public MemoryFile {
 public:
  using MemoryFile::MemoryFile;
  // Bytes count only when the read succeeds, calls count either way, because the limit charges for
  // each read as well as for its bytes.
  Result<std::size_t> read(void* buffer, std::size_t size) override {
    Result<std::size_t> n = MemoryFile::read(buffer, size);
    if (n.ok()) bytes_read += n.value();
    ++reads;
    return n;
  }
  std::uint64_t bytes_read = 0;
  std::uint64_t reads = 0;
};

// Segments of `count` operations, each made by `make(i)`: its control, its
// difference, its literal.
template <typename Make>
std::string segments_of(std::size_t count, Make make, int format = 2) {
  // Operations are gathered into one segment for as long as they fit. Since the base position
  // carries over from segment to segment, make() can work out its seeks without knowing where the
  // cuts fall.
  std::string body;
  Segment s;
  for (std::size_t i = 0; i < count; ++i) {
    const Segment one = make(i);
    // Closes the segment before the next operation would pass the room for control or for output;
    // output is the differences plus the literal bytes. An operation is not split, so each one has
    // to fit a segment by itself.
    if (s.control.size() + one.control.size() > kDelta2SegmentControl ||
        s.diff.size() + s.literal.size() + one.diff.size() + one.literal.size() >
            kDelta2SegmentOutput) {
      body += segment_as(format, s);
      s = Segment{};
    }
    s.control += one.control;
    s.diff += one.diff;
    s.literal += one.literal;
  }
  // The last segment is usually part full. An empty one is left out, because a segment without
  // control or output is refused.
  return s.control.empty() ? body : body + segment_as(format, s);
}

// However a delta jumps about the base, the rebuild reads no more than a
// fixed multiple of what it makes (plus each read's own cost), so its time
// stays within a few times a plain rebuild's. A cache that a delta can make
// miss at every byte would read a page per byte made: minutes for a file
// that a plain delta rebuilds in a fraction of a second.
TEST(ApplyDelta2, ReadsOfTheBaseStayWithinALimit) {
  const std::string base = pattern(1 << 20, 7);
  constexpr std::size_t kOps = 200000;
  // Each read costs its bytes plus a fixed charge, so many tiny reads are limited too. The
  // allowance is what can be spent while nothing has been made yet; after that the budget grows
  // with the output.
  const auto within_limit = [](const CountedBase& b, std::uint64_t made) {
    const std::uint64_t cost = b.bytes_read + b.reads * kDelta2ReadCharge;
    return cost <= kDelta2ReadAllowance + kDelta2ReadFactor * made;
  };
  // One-byte additions, each from the page after the last's in a cycle of
  // `pages`, 16 pages apart: the pages a cache of 16 slots by page number
  // would put in one slot.
  const auto cycling = [&](std::size_t pages, std::size_t step) {
    return [=, &base](std::size_t i) {
      // Starts 100 bytes into page 2 and moves on by step, back to the start after `pages`
      // additions.
      const std::size_t at = 8192 + 100 + (i % pages) * step;
      // The previous addition left the position one byte past its own place, hence the + 1. With
      // two pages 65536 apart the seeks are 8292, then 65535 and -65537 in turn.
      const std::int64_t seek =
          i == 0 ? static_cast<std::int64_t>(at)
                 : static_cast<std::int64_t>(at) -
                       static_cast<std::int64_t>(8192 + 100 + ((i - 1) % pages) * step + 1);
      return Segment{op(seek, 1, 0), diff_of("x", base.substr(at, 1)), ""};
    };
  };
  const std::size_t kSlotApart = 16 * 4096;
  {
    SCOPED_TRACE("one-byte additions alternating between two pages");
    CountedBase source(base);
    MemoryFile delta(kDelta2Magic + segments_of(kOps, cycling(2, kSlotApart)));
    MemoryFile out;
    Sha256 hash;
    Result<std::uint64_t> size =
        apply_delta(delta, source, base.size(), std::uint64_t{1} << 40, out, hash);
    ASSERT_TRUE(size.ok()) << size.error();
    EXPECT_EQ(out.bytes(), std::string(kOps, 'x'));
    EXPECT_TRUE(within_limit(source, kOps)) << source.bytes_read << " bytes in " << source.reads;
    // 200000 additions on two pages may cost two reads, so both pages have to stay cached while
    // the additions alternate.
    EXPECT_LE(source.reads, 2u) << "each page read once";
  }
  {
    SCOPED_TRACE("1 KiB additions alternating between two places far apart");
    constexpr std::size_t kLong = 1024;
    CountedBase source(base);
    std::string expected;
    MemoryFile delta(
        kDelta2Magic + segments_of(2000, [&](std::size_t i) {
          const std::size_t at = i % 2 == 0 ? 100000 : 700000;
          // The end of the previous addition: 0 at the start, then 101024 or 701024. The seeks are
          // therefore 100000, 598976, -601024, 598976 and so on.
          const std::size_t before = i == 0 ? 0 : (i % 2 == 0 ? 700000 : 100000) + kLong;
          // The expected output grows as a side effect of building the delta. This works because
          // segments_of calls make() exactly once for each operation.
          expected += std::string(kLong, 'y');
          return Segment{
              op(static_cast<std::int64_t>(at) - static_cast<std::int64_t>(before), kLong, 0),
              diff_of(std::string(kLong, 'y'), base.substr(at, kLong)), ""};
        }));
    MemoryFile out;
    Sha256 hash;
    Result<std::uint64_t> size =
        apply_delta(delta, source, base.size(), std::uint64_t{1} << 40, out, hash);
    ASSERT_TRUE(size.ok()) << size.error();
    EXPECT_EQ(out.bytes(), expected);
    EXPECT_TRUE(within_limit(source, expected.size()))
        << source.bytes_read << " bytes in " << source.reads;
  }
  {
    SCOPED_TRACE("a plain delta reads its base once, in whole buffers");
    CountedBase source(base);
    MemoryFile delta(kDelta2Magic + segments_of(1, [&](std::size_t) {
                       return Segment{op(0, 200000, 0), std::string(200000, '\0'), ""};
                     }));
    MemoryFile out;
    Sha256 hash;
    ASSERT_TRUE(apply_delta(delta, source, base.size(), std::uint64_t{1} << 40, out, hash).ok());
    EXPECT_EQ(out.bytes(), base.substr(0, 200000));
    // Reading in whole buffers of 64 KiB may run past the 200000 bytes needed, by less than one
    // buffer: four of them are 262144 bytes. The limit on reads below is 3 + 2 = 5, one more than
    // those four.
    EXPECT_LE(source.bytes_read, 200000u + (64u << 10));
    EXPECT_LE(source.reads, 200000u / (64u << 10) + 2);
  }
  for (const int format : {2, 3}) {
    SCOPED_TRACE("one-byte additions cycling through more pages than any cache holds");
    SCOPED_TRACE(format);
    CountedBase source(base);
    // 200 pages in turn, one byte from each, so a page is out of the cache again before the cycle
    // returns to it. The last addition lies at 823396, inside the base, so the only thing to
    // refuse is the cost of the reads.
    MemoryFile delta(head(format) + segments_of(kOps, cycling(200, 4096), format));
    MemoryFile out;
    Sha256 hash;
    Result<std::uint64_t> size =
        apply_delta(delta, source, base.size(), std::uint64_t{1} << 40, out, hash);
    ASSERT_FALSE(size.ok());
    EXPECT_EQ(size.error(), "reads the source more than 32 times over");
    // The read for a byte comes before that byte is in the output, hence the + 1.
    EXPECT_TRUE(within_limit(source, out.bytes().size() + 1))
        << source.bytes_read << " bytes in " << source.reads;
    EXPECT_LT(out.bytes().size(), kOps);
  }
}

// A signed delta may claim more than its target: the rebuild stops at the
// recorded size, before writing the byte past it.
// A patch rebuilds its files through one workspace: nothing of one rebuild,
// such as the base bytes it cached, may stand in for the next one's base.
TEST(ApplyDelta2, OneWorkspaceServesRebuildsFromDifferentBases) {
  const std::string first = pattern(200000, 7);
  const std::string second = pattern(200000, 13);
  const std::string small = pattern(5000, 3);  // fits the cache whole
  const std::string target = pattern(100000, 11);
  Delta2Workspace workspace;
  // The first two bases have the same size, so the size cannot tell the rebuild that its cached
  // bytes are out of date. The first one returns at the end, after others have used the workspace.
  for (const std::string* base : {&first, &second, &small, &first}) {
    // 90000 bytes for the large bases and 4000 for the small one, where 1000 + 4000 ends exactly
    // at its last byte.
    const std::uint64_t add = std::min<std::uint64_t>(base->size() - 1000, 90000);
    // Three bytes at 1000, then back by 3 to read from 1000 again, so the second addition can be
    // served from bytes just cached. The literal fills up the rest, so all bases give the same
    // target.
    const std::string body = segment({op(1000, 3, 0) + op(-3, add, target.size() - 3 - add),
                                      diff_of(target.substr(0, 3), base->substr(1000, 3)) +
                                          diff_of(target.substr(3, add), base->substr(1000, add)),
                                      target.substr(3 + add)});
    const Rebuilt got = rebuild(body, *base, std::uint64_t{1} << 40, &workspace);
    ASSERT_TRUE(got.size.ok()) << got.size.error();
    EXPECT_EQ(got.bytes, target) << "base of " << base->size() << " bytes";
  }
}

TEST(ApplyDelta2, StopsAsSoonAsTheOutputPassesTheTargetsSize) {
  const std::string base(100000, 's');
  std::string body;
  // Each segment goes back to the start of the base and makes another 100000 bytes, 4000000 in all
  // if nothing stopped it.
  for (int i = 0; i < 40; ++i)
    body += segment({op(i == 0 ? 0 : -100000, 100000, 0), std::string(100000, '\0'), ""});
  // The limit falls inside the third segment, at 200000 + 50001, so the rebuild has to stop in the
  // middle of the delta.
  const Rebuilt got = rebuild(body, base, 250001);
  ASSERT_FALSE(got.size.ok());
  EXPECT_EQ(got.size.error(), "output longer than 250001 bytes");
  EXPECT_LE(got.bytes.size(), 250001u);
  // The limit is inclusive: four bytes pass a limit of 4. Under a limit of 3 nothing is written at
  // all, since the check comes before the write and not after it.
  const std::string literal = segment({op(0, 0, 4), "", "abcd"});
  EXPECT_TRUE(rebuild(literal, base, 4).size.ok());
  const Rebuilt over = rebuild(literal, base, 3);
  ASSERT_FALSE(over.size.ok());
  EXPECT_EQ(over.size.error(), "output longer than 3 bytes");
  EXPECT_EQ(over.bytes, "");
}

}  // namespace
}  // namespace bm
