#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "package/delta2.h"
#include "package/patch_format.h"
#include "publish/delta2_encoder.h"
#include "support/memory_file.h"
#include "support/rebuild.h"
#include "support/test_util.h"

namespace bm::publish {
namespace {

using test::MemoryFile;
using test::noise;
using test::rebuilt;

struct Encoded {
  std::string delta;
  Delta2Stats stats;
};

Encoded encode(const std::string& base, const std::string& target,
               const Delta2Options& options = {}) {
  MemoryFile b(base);
  MemoryFile t(target);
  MemoryFile out;
  Result<Delta2Stats> stats = encode_delta2(b, t, out, options);
  EXPECT_TRUE(stats.ok()) << stats.error();
  return {out.bytes(), stats.ok() ? stats.value() : Delta2Stats{}};
}

// Machine code in miniature: instructions with 4-byte addresses into the
// file itself. An insertion near the front moves everything after it, so
// every address changes: the case the format exists for.
std::string code(std::size_t size, std::uint32_t shift, std::uint32_t seed) {
  std::string out;
  std::uint32_t x = seed;
  while (out.size() < size) {
    x = x * 1103515245u + 12345u;
    const std::uint32_t target = (x >> 8) % static_cast<std::uint32_t>(size);
    out += static_cast<char>(0xE8 + (x & 3));  // opcode
    const std::uint32_t address = target + (target > 4096 ? shift : 0);
    for (int i = 0; i < 4; ++i) out += static_cast<char>((address >> (8 * i)) & 0xff);
    out += static_cast<char>(x >> 24);  // an operand byte
  }
  out.resize(size);
  return out;
}

// Closer to real code: instructions of 1 to 8 bytes, one in six a call with
// a 4-byte address, so that a moved function changes a byte here and there.
std::string sparse_code(std::size_t size, std::uint32_t shift, std::uint32_t seed) {
  std::string out;
  std::uint32_t x = seed;
  while (out.size() < size) {
    x = x * 1103515245u + 12345u;
    if ((x >> 4) % 6 == 0) {
      const std::uint32_t target = (x >> 8) % static_cast<std::uint32_t>(size);
      const std::uint32_t address = target + (target > 4096 ? shift : 0);
      out += '\xE8';
      for (int i = 0; i < 4; ++i) out += static_cast<char>((address >> (8 * i)) & 0xff);
    } else {
      const std::uint32_t length = 1 + (x >> 12) % 8;
      for (std::uint32_t i = 0; i < length; ++i) out += static_cast<char>((x >> (i + 16)) % 40);
    }
  }
  out.resize(size);
  return out;
}

TEST(EncodeDelta2, RebuildsEveryShapeOfChange) {
  const std::string old_code = code(300000, 0, 1);
  std::string new_code = code(300000, 16, 1);
  new_code.insert(4096, "sixteen new byte");
  new_code.resize(300000);
  std::string scattered = noise(200000, 3);
  const std::string scattered_base = scattered;
  for (std::size_t i = 0; i < scattered.size(); i += 67)
    scattered[i] = static_cast<char>(~scattered[i]);
  const std::string big = noise(3 * kDelta2SegmentOutput + 123, 9);
  const struct {
    const char* name;
    std::string base;
    std::string target;
  } kCases[] = {
      {"both empty", "", ""},
      {"no base", "", "new file"},
      {"empty new file", "old file", ""},
      {"one byte each", "a", "b"},
      {"identical", old_code, old_code},
      {"code whose addresses moved", old_code, new_code},
      {"every 67th byte changed", scattered_base, scattered},
      {"unrelated", noise(50000, 1), noise(60000, 2)},
      {"reordered, longer than three segments", big,
       big.substr(kDelta2SegmentOutput) + big.substr(0, kDelta2SegmentOutput)},
  };
  for (const int format : {2, 3, 4}) {
    Delta2Options options;
    options.format = format;
    for (const auto& c : kCases) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(format);
      const Encoded e = encode(c.base, c.target, options);
      EXPECT_EQ(e.delta.substr(0, 8), format == 4   ? kDelta4Magic
                                      : format == 3 ? kDelta3Magic
                                                    : kDelta2Magic);
      EXPECT_EQ(e.stats.bytes, e.delta.size());
      EXPECT_EQ(e.stats.added + e.stats.literal, c.target.size());
      EXPECT_EQ(rebuilt(e.delta, c.base), c.target);
    }
  }
}

// Format 3 codes the differences as runs of zeros and the changes between
// them, or, where that is larger or needs more runs than the updater has
// room for, as one change: never much larger than format 2, smaller where
// addresses moved.
TEST(EncodeDelta3, SparseDifferencesAreSmallerAndDenseOnesNoLarger) {
  const std::string old_code = sparse_code(1 << 20, 0, 7);
  std::string new_code = sparse_code(1 << 20, 24, 7);
  new_code.insert(8192, std::string(24, 'N'));
  new_code.resize(1 << 20);
  // A change at every fifth byte: more runs than a segment may have.
  const std::string base = noise(600000, 4);
  std::string dense = base;
  for (std::size_t i = 0; i < dense.size(); i += 5) dense[i] = static_cast<char>(dense[i] + 3);
  Delta2Options three;
  three.format = 3;
  Delta2Options sparse_only = three;
  sparse_only.dense_too = false;
  {
    SCOPED_TRACE("code whose addresses moved");
    const Encoded two = encode(old_code, new_code);
    const Encoded e = encode(old_code, new_code, three);
    EXPECT_EQ(rebuilt(e.delta, old_code), new_code);
    // 3 % here; 3 to 12 % on real executables.
    EXPECT_LT(e.delta.size(), two.delta.size() * 98 / 100);
  }
  for (const Delta2Options* options : {&three, &sparse_only}) {
    SCOPED_TRACE("a change at every fifth byte");
    SCOPED_TRACE(options->dense_too);
    const Encoded two = encode(base, dense);
    const Encoded e = encode(base, dense, *options);
    EXPECT_EQ(rebuilt(e.delta, base), dense);
    EXPECT_GT(e.stats.added, dense.size() * 9 / 10);
    EXPECT_LE(e.delta.size(), two.delta.size() + 64);
  }
}

// A file whose few changed bytes kept their places (a version string, a
// checksum) costs format 4 little more than those bytes and their places:
// one segment of one addition, its changes inline, no frames. Where the
// segment is more than that, format 4 is format 3's bytes.
TEST(EncodeDelta4, FewBytesChangedInPlaceCostLittleMoreThanThemselves) {
  const std::string base = noise(80000, 8);
  std::string stamped = base;
  for (const std::size_t at : {200u, 52000u, 69000u, 70000u}) {
    stamped[at] = static_cast<char>(~stamped[at]);
  }
  Delta2Options three;
  three.format = 3;
  Delta2Options four;
  four.format = 4;
  const Encoded e3 = encode(base, stamped, three);
  const Encoded e4 = encode(base, stamped, four);
  EXPECT_EQ(rebuilt(e4.delta, base), stamped);
  // The magic, no transform, the kind and output, then the pairs: 4
  // changes, 5 runs of zeros of up to three bytes' varint.
  EXPECT_EQ(e4.delta.substr(0, 10), std::string(kDelta4Magic) + '\0' + '\x02');
  EXPECT_LE(e4.delta.size(), 8u + 1 + 1 + 3 + 5 * (3 + 1) + 4);
  EXPECT_LT(e4.delta.size() + 20, e3.delta.size());

  // A segment of more than one operation keeps format 3's layout.
  std::string moved = base.substr(40000) + base.substr(0, 40000);
  const Encoded m3 = encode(base, moved, three);
  const Encoded m4 = encode(base, moved, four);
  EXPECT_EQ(m4.delta.substr(8), m3.delta.substr(8));
  EXPECT_EQ(rebuilt(m4.delta, base), moved);
}

// A segment packed both ways: format 4 takes the differences against the
// base's prediction wherever they change fewer than half as many bytes,
// counting the bytes spared as saved, even where they pack larger; format 3,
// and format 4 short of half, only where they pack smaller. The plain
// layout is the same either way.
TEST(EncodeDelta4, ASegmentPacksAgainstThePredictionWhereItLeavesFewerThanHalfTheChanges) {
  Delta2Segment segment;
  segment.control = "c";  // not one addition alone: no inline layout
  segment.literal = "L";
  segment.diff.assign(1000, '\x01');  // every byte changed, packs to little
  const std::string bytes = noise(1000, 3);
  const struct {
    int format;
    std::size_t left;  // changed bytes the prediction leaves, as noise
    bool predicted;
    std::uint64_t saved;
  } cases[] = {{4, 400, true, 600}, {4, 499, true, 501}, {4, 500, false, 0}, {3, 400, false, 0}};
  std::string plain;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "format " << c.format << ", " << c.left << " left");
    segment.predicted.assign(1000, '\0');
    for (std::size_t i = 0; i < c.left; ++i) segment.predicted[i] = bytes[i] == 0 ? 'x' : bytes[i];
    Delta2Options options;
    options.format = c.format;
    Result<Delta3PackedSegment> packed = compress_delta3_segment_both(segment, options);
    ASSERT_TRUE(packed.ok()) << packed.error();
    EXPECT_EQ(packed.value().predicted != packed.value().plain, c.predicted);
    EXPECT_EQ(packed.value().saved, c.saved);
    if (plain.empty()) plain = packed.value().plain;
    EXPECT_EQ(packed.value().plain, plain);
  }
}

// The sizes that make format 2 worth having: where a block matcher finds
// nothing, the add step carries the moved code and the scattered edits as
// differences that compress to almost nothing.
TEST(EncodeDelta2, MovedCodeAndScatteredEditsCostLittle) {
  const std::string old_code = code(1 << 20, 0, 7);
  std::string new_code = code(1 << 20, 24, 7);
  new_code.insert(8192, std::string(24, 'N'));
  new_code.resize(1 << 20);
  const Encoded moved = encode(old_code, new_code);
  EXPECT_LT(moved.delta.size(), new_code.size() / 40);
  EXPECT_GT(moved.stats.added, new_code.size() * 9 / 10);

  const std::string base = noise(1 << 20, 4);
  std::string edited = base;
  for (std::size_t i = 0; i < edited.size(); i += 64) edited[i] = static_cast<char>(edited[i] + 1);
  const Encoded scattered = encode(base, edited);
  // 1.6 % of the bytes changed, at a fixed stride: a little over nothing.
  EXPECT_LT(scattered.delta.size(), edited.size() / 20);
}

// A base larger than the window is matched piece by piece against the part
// of the base at the same relative place; the result still rebuilds, and a
// change that keeps places still comes from the base.
TEST(EncodeDelta2, MatchesInWindowsWhenTheBaseIsLarge) {
  const std::string base = noise(600000, 5);
  std::string target = base;
  for (std::size_t i = 1000; i < target.size(); i += 50000) target[i] = 'x';
  target.insert(300000, "a few new bytes");
  Delta2Options small;
  small.base_window = 100000;
  small.new_piece = 40000;
  const Encoded e = encode(base, target, small);
  EXPECT_EQ(rebuilt(e.delta, base), target);
  EXPECT_GT(e.stats.added, target.size() * 9 / 10);
  EXPECT_LT(e.delta.size(), 10000u);
}

// However a piece is cut into spans, and whatever lead each starts from
// (none, shorter than a span, longer than one, past its piece's start), the
// delta rebuilds the file and counts each new byte once; spans of a few KiB
// still find the base's bytes (a span of a few bytes holds no match worth
// taking).
TEST(EncodeDelta2, AnySpansRebuildTheFile) {
  const std::string base = noise(300000, 8);
  std::string target = base;
  for (std::size_t i = 700; i < target.size(); i += 9000) target[i] = 'x';
  target.insert(150000, "a few new bytes");
  const struct {
    std::uint64_t span;
    std::uint64_t lead;
  } kCases[] = {{7, 0}, {7, 3}, {4096, 1000}, {4096, 40000}, {39999, 1}, {40000, 0}, {1, 1}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.span) + " / " + std::to_string(c.lead));
    Delta2Options small;
    small.base_window = 100000;
    small.new_piece = 40000;
    small.match_span = c.span;
    small.match_lead = c.lead;
    for (const int format : {2, 3}) {
      small.format = format;
      const Encoded e = encode(base, target, small);
      EXPECT_EQ(rebuilt(e.delta, base), target);
      EXPECT_EQ(e.stats.added + e.stats.literal, target.size());
      if (c.span >= 4096) {
        EXPECT_GT(e.stats.added, target.size() * 9 / 10);
      }
    }
  }
}

// New files whose matches make the updater read the old file page by page,
// a page for each few dozen bytes made: more than 32 times what it makes,
// which it refuses. The encoder keeps the matches it can afford and carries
// the rest as they are, so the delta is one the updater takes, and still
// small.
TEST(EncodeDelta2, KeepsTheUpdatersReadsWithinTheLimit) {
  const std::string old = noise(4u << 20, 31);
  std::string scattered;  // 64-byte pieces from all over the old file
  for (std::uint64_t i = 0; i < 4096; ++i) {
    scattered += old.substr((i * 2654435761u) % (old.size() - 64), 64);
  }
  // One block of 24 such pieces from a 192 KiB region, repeated: more
  // pages in turn than the updater keeps.
  std::string block;
  for (std::size_t k = 0; k < 24; ++k) block += old.substr((1u << 20) + k * 8192 + 100, 64);
  std::string repeated;
  for (int i = 0; i < 64; ++i) repeated += block;
  const struct {
    const char* name;
    const std::string& target;
    double most;  // of the file's size
  } kCases[] = {{"pieces from all over", scattered, 0.9}, {"repeated blocks", repeated, 0.05}};
  for (const auto& c : kCases) {
    for (const int format : {2, 3}) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(format);
      Delta2Options options;
      options.format = format;
      options.plan_reads = false;
      const Encoded unplanned = encode(old, c.target, options);
      MemoryFile d(unplanned.delta);
      MemoryFile b(old);
      MemoryFile out;
      Sha256 hash;
      Result<std::uint64_t> size = apply_delta(d, b, old.size(), ~std::uint64_t{0}, out, hash);
      ASSERT_FALSE(size.ok());
      EXPECT_EQ(size.error(), "reads the source more than 32 times over");

      options.plan_reads = true;
      const Encoded planned = encode(old, c.target, options);
      EXPECT_EQ(rebuilt(planned.delta, old), c.target);
      EXPECT_GT(planned.stats.replanned, 0u);
      EXPECT_GT(planned.stats.added, 0u);
      EXPECT_LT(static_cast<double>(planned.delta.size()),
                static_cast<double>(c.target.size()) * c.most);
    }
  }
}

// Matches the updater reads within the limit are kept as they are: the
// delta is the same bytes as one made without following the reads.
TEST(EncodeDelta2, ADeltaWithinTheLimitIsMadeAsBefore) {
  const std::string base = sparse_code(300000, 0, 3);
  std::string target = sparse_code(300000, 64, 3);
  target.insert(1000, noise(64, 9));
  const std::string far = noise(2u << 20, 11);
  for (const int format : {2, 3}) {
    SCOPED_TRACE(format);
    for (const auto& [old, nw] :
         {std::pair{base, target}, std::pair{far, far.substr(9000, 500000)}}) {
      Delta2Options options;
      options.format = format;
      const Encoded planned = encode(old, nw, options);
      options.plan_reads = false;
      const Encoded unplanned = encode(old, nw, options);
      EXPECT_EQ(planned.delta, unplanned.delta);
      EXPECT_EQ(planned.stats.replanned, 0u);
    }
  }
}

}  // namespace
}  // namespace bm::publish
