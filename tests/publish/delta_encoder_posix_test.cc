/*
 * Runs encode_delta on pairs of files in a temporary directory and checks the copy and data
 * operations it gives. Tests go through encode(), which writes both files, encodes them into a
 * Recorder and hands the result to two checks: check() replays the operations in memory, and
 * round_trip() sends the same files through write_delta and apply_delta on disk. Both run for each
 * pair, so a test adds only what is special to it, exact operations or totals. round_trip() reads
 * the files encode() left in tmp_, so it must come after those writes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "package/patch_format.h"
#include "publish/delta_encoder.h"
#include "publish/patch.h"
#include "support/test_util.h"

namespace bm::publish {
namespace {

using test::noise;
using test::real_os;
using test::TempDir;
using test::write_file;

// One record for both kinds of operation. The fields a kind does not use keep their defaults, so
// the defaulted comparison can compare them all.
struct Op {
  bool copy = false;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;  // of a copy
  std::string bytes;         // of a data op
  friend bool operator==(const Op&, const Op&) = default;
};

Op copy(std::uint64_t offset, std::uint64_t length) { return Op{true, offset, length, {}}; }
Op data(std::string bytes) { return Op{false, 0, 0, std::move(bytes)}; }

// Keeps its own copy of each data operation's bytes, so the list can still be compared once
// encode_delta has returned.
class Recorder : public DeltaSink {
 public:
  Status copy(std::uint64_t offset, std::uint64_t length) override {
    ops.push_back(Op{true, offset, length, {}});
    return success();
  }
  Status data(std::string_view bytes) override {
    ops.push_back(Op{false, 0, 0, std::string(bytes)});
    return success();
  }
  std::vector<Op> ops;
};

struct Encoded {
  std::vector<Op> ops;
  DeltaStats stats;
};

class DeltaEncoderTest : public ::testing::Test {
 protected:
  Encoded encode(const std::string& base, const std::string& target) {
    write_file(tmp_ / "base", base);
    write_file(tmp_ / "new", target);
    Result<std::unique_ptr<File>> b = real_os().open_read(tmp_ / "base");
    Result<std::unique_ptr<File>> t = real_os().open_read(tmp_ / "new");
    EXPECT_TRUE(b.ok() && t.ok());
    Recorder sink;
    Result<DeltaStats> stats = encode_delta(*b.value(), *t.value(), sink);
    EXPECT_TRUE(stats.ok()) << stats.error();
    // EXPECT_TRUE does not stop the function, so a failed encoding falls back to zero statistics
    // instead of asking an error for its value.
    Encoded out{sink.ops, stats.ok() ? stats.value() : DeltaStats{}};
    check(base, target, out);
    round_trip(target);
    return out;
  }

  // The same operations as a delta stream rebuild the file through the
  // updater's apply_delta.
  void round_trip(const std::string& target) {
    auto b = real_os().open_read(tmp_ / "base");
    auto t = real_os().open_read(tmp_ / "new");
    auto d = real_os().create_file(tmp_ / "delta");
    ASSERT_TRUE(b.ok() && t.ok() && d.ok());
    const Result<DeltaWritten> written = write_delta(*b.value(), *t.value(), *d.value());
    ASSERT_TRUE(written.ok()) << written.error();
    // Destroys the writer before the delta is measured and read back by name.
    d.value().reset();
    EXPECT_EQ(written.value().bytes, test::read_file(tmp_ / "delta").size());
    auto delta = real_os().open_read(tmp_ / "delta");
    auto out = real_os().create_file(tmp_ / "rebuilt");
    ASSERT_TRUE(delta.ok() && out.ok());
    Sha256 hash;
    const Result<std::uint64_t> size = apply_delta(
        *delta.value(), *b.value(), b.value()->size().value(), target.size(), *out.value(), hash);
    ASSERT_TRUE(size.ok()) << size.error();
    out.value().reset();
    EXPECT_EQ(size.value(), target.size());
    EXPECT_TRUE(test::read_file(tmp_ / "rebuilt") == target);
    // The hash was filled by apply_delta, so this also shows that it covers exactly the bytes of
    // the new file.
    EXPECT_EQ(hash.finish().value(), sha256_of(target).value());
  }

  // The operations rebuild the new file, each within the rules: no empty
  // operation, no copy past the base's end, no copy right after a copy it
  // continues, and the statistics count what they hold.
  static void check(const std::string& base, const std::string& target, const Encoded& e) {
    std::string rebuilt;
    DeltaStats counted;
    for (std::size_t i = 0; i < e.ops.size(); ++i) {
      const Op& op = e.ops[i];
      if (op.copy) {
        ASSERT_GT(op.length, 0u);
        // substr would quietly shorten a copy that runs past the end, so the range is checked
        // before the replay.
        ASSERT_LE(op.offset + op.length, base.size());
        if (i > 0 && e.ops[i - 1].copy) {
          // For example, copy(0, 100) followed by copy(100, 20) should have been copy(0, 120).
          EXPECT_NE(e.ops[i - 1].offset + e.ops[i - 1].length, op.offset) << "unmerged copy";
        }
        rebuilt += base.substr(op.offset, op.length);
        counted.copied += op.length;
        ++counted.copy_ops;
      } else {
        ASSERT_FALSE(op.bytes.empty());
        rebuilt += op.bytes;
        counted.literal += op.bytes.size();
        ++counted.data_ops;
      }
    }
    // Compared inside EXPECT_TRUE so that a mismatch prints two sizes, not the binary contents.
    EXPECT_TRUE(rebuilt == target) << "rebuilt " << rebuilt.size() << " bytes of " << target.size();
    EXPECT_EQ(counted.copied, e.stats.copied);
    EXPECT_EQ(counted.literal, e.stats.literal);
    EXPECT_EQ(counted.copy_ops, e.stats.copy_ops);
    EXPECT_EQ(counted.data_ops, e.stats.data_ops);
  }

  TempDir tmp_;
};

TEST_F(DeltaEncoderTest, FileEdges) {
  // Three whole blocks and a tail of 100 bytes: the copies expected below must run on past the
  // last whole block to reach the end.
  const std::string base = noise(3 * kDeltaBlock + 100, 1);
  const std::string small = "a file shorter than one block";
  const struct {
    const char* what;
    std::string base;
    std::string target;
    std::vector<Op> ops;
  } kCases[] = {
      {"both empty", "", "", {}},
      {"empty new file", base, "", {}},
      {"empty base", "", small, {data(small)}},
      {"base shorter than a block", small, small, {data(small)}},
      {"identical", base, base, {copy(0, base.size())}},
      {"one block exactly",
       base.substr(0, kDeltaBlock),
       base.substr(0, kDeltaBlock),
       {copy(0, kDeltaBlock)}},
      {"copy ending at the base's end", base, "head" + base, {data("head"), copy(0, base.size())}},
      {"new file longer than the base", base, base + "tail", {copy(0, base.size()), data("tail")}},
      {"new file a prefix",
       base,
       base.substr(0, 2 * kDeltaBlock + 7),
       {copy(0, 2 * kDeltaBlock + 7)}},
      {"block moved to the front",
       base,
       base.substr(2 * kDeltaBlock, kDeltaBlock) + base.substr(0, 2 * kDeltaBlock),
       {copy(2 * kDeltaBlock, kDeltaBlock), copy(0, 2 * kDeltaBlock)}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(encode(c.base, c.target).ops, c.ops);
  }
}

// Edits inside blocks cost their own bytes: the copies around them extend
// up to the changed byte from both sides.
TEST_F(DeltaEncoderTest, ScatteredEditsCostTheirBytes) {
  const std::string base = noise(1u << 20, 2);
  std::string target = base;
  // 50000 and 50001 are neighbours. The test counts literal bytes, not operations, so it does not
  // matter how that pair is grouped: 6 bytes literal, 1048570 copied.
  const std::size_t edits[] = {5000, 50000, 50001, 300123, 777777, 1000000};
  // The complement of a byte never equals it, so each edit is a real change.
  for (const std::size_t at : edits) target[at] = static_cast<char>(~target[at]);
  const Encoded e = encode(base, target);
  EXPECT_EQ(e.stats.literal, std::size(edits));
  EXPECT_EQ(e.stats.copied, base.size() - std::size(edits));
}

TEST_F(DeltaEncoderTest, InsertionsAndDeletionsShiftTheRest) {
  const std::string base = noise(600000, 3);
  const std::string inserted = noise(1000, 4);
  // Puts 1000 new bytes in at 5000 and drops the base's bytes 300000 to 300049.
  const std::string target =
      base.substr(0, 5000) + inserted + base.substr(5000, 295000) + base.substr(300050);
  const Encoded e = encode(base, target);
  EXPECT_EQ(e.stats.literal, inserted.size());
  // The deletion costs no data: one copy ends at 300000 and the next starts at 300050. Exact
  // offsets need the bytes on either side of each cut to differ, so other noise seeds could move a
  // boundary by a byte or more.
  EXPECT_EQ(e.ops, (std::vector<Op>{copy(0, 5000), data(inserted), copy(5000, 295000),
                                    copy(300050, base.size() - 300050)}));
}

// Nothing in common: the literal bytes go out in bounded pieces. Repeated
// blocks in the base (here all zero) are indexed once and still match.
TEST_F(DeltaEncoderTest, UnrelatedAndRepetitiveFiles) {
  const std::string unrelated = noise(700000, 5);
  Encoded e = encode(noise(200000, 6), unrelated);
  EXPECT_EQ(e.stats.copied, 0u);
  EXPECT_GT(e.stats.data_ops, 1u);

  // The new file is twice the base's length and a copy cannot pass the base's end, so at least two
  // copies are needed.
  const std::string zeros(1u << 20, '\0');
  e = encode(zeros, zeros + zeros);
  EXPECT_EQ(e.stats.literal, 0u);
}

}  // namespace
}  // namespace bm::publish
