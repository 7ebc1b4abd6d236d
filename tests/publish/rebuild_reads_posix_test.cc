#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "package/delta2.h"
#include "package/patch_format.h"
#include "publish/delta2_encoder.h"
#include "publish/rebuild_reads.h"
#include "support/memory_file.h"
#include "support/test_util.h"

namespace bm::publish {
namespace {

using test::MemoryFile;
using test::noise;

// A base that counts what the rebuild reads of it.
class CountedBase : public MemoryFile {
 public:
  using MemoryFile::MemoryFile;
  Result<std::size_t> read(void* buffer, std::size_t size) override {
    Result<std::size_t> n = MemoryFile::read(buffer, size);
    if (n.ok()) bytes_read += n.value();
    ++reads;
    return n;
  }
  std::uint64_t cost() const { return bytes_read + reads * kDelta2ReadCharge; }
  std::uint64_t bytes_read = 0;
  std::uint64_t reads = 0;
};

// Operations over a base, as the matching gives them, and the file they
// make.
struct Made {
  Delta2Piece piece;
  std::string target;
};

// Appends an addition of `add` bytes from `at` (its differences mostly
// zero) and `literal` new bytes.
void append(Made& m, const std::string& base, std::mt19937_64& random, std::uint64_t at,
            std::uint64_t add, std::uint64_t literal) {
  m.piece.ops.push_back(Delta2Op{add > 0 ? at : 0, add, literal});
  for (std::uint64_t i = 0; i < add; ++i) {
    const unsigned char diff = random() % 16 == 0 ? static_cast<unsigned char>(random()) : 0;
    const auto nw = static_cast<unsigned char>(static_cast<unsigned char>(base[at + i]) + diff);
    m.piece.bytes.push_back(diff);
    m.target += static_cast<char>(nw);
    if (add < kDelta2ShortAdd) m.piece.short_adds.push_back(nw);
  }
  for (std::uint64_t i = 0; i < literal; ++i) {
    const auto byte = static_cast<unsigned char>(random());
    m.piece.bytes.push_back(byte);
    m.target += static_cast<char>(byte);
  }
}

// How each case picks its next addition: where, how long, how much literal
// after it.
struct Step {
  std::uint64_t at, add, literal;
};
using Pick = std::function<Step(std::mt19937_64&, std::uint64_t size, std::uint64_t last_end)>;

struct Case {
  const char* name;
  std::uint64_t source_size;
  std::size_t ops;
  Pick pick;
};

std::uint64_t below(std::mt19937_64& r, std::uint64_t n) { return n == 0 ? 0 : r() % n; }

// A place for `add` bytes near `around`, within the source.
std::uint64_t near(std::mt19937_64& r, std::uint64_t around, std::uint64_t spread,
                   std::uint64_t add, std::uint64_t size) {
  const std::uint64_t from = around - std::min(around, spread);
  const std::uint64_t at = from + below(r, 2 * spread);
  return std::min(at, size - add);
}

const std::vector<Case>& cases() {
  static const std::vector<Case> kCases = {
      {"runs on through the source", 3u << 20, 100,
       [](std::mt19937_64& r, std::uint64_t size, std::uint64_t last) {
         const std::uint64_t add = 1 + below(r, 70000);
         return Step{last + add <= size ? last : 0, add, below(r, 3) == 0 ? below(r, 50) : 0};
       }},
      {"short additions near each other", 2u << 20, 3000,
       [](std::mt19937_64& r, std::uint64_t size, std::uint64_t last) {
         const std::uint64_t add = 1 + below(r, 2000);
         return Step{near(r, last, 8192, add, size), add, below(r, 20)};
       }},
      {"short additions all over (refused)", 1u << 20, 4000,
       [](std::mt19937_64& r, std::uint64_t size, std::uint64_t) {
         const std::uint64_t add = 1 + below(r, 64);
         return Step{below(r, size - add), add, below(r, 4)};
       }},
      {"short additions cycling through 24 pages (refused)", 1u << 20, 4000,
       [](std::mt19937_64& r, std::uint64_t, std::uint64_t last) {
         const std::uint64_t page = (last / 32768 + 1) % 24;
         return Step{page * 32768 + below(r, 4000), 1 + below(r, 32), 0};
       }},
      // The long ones bring more allowance than they read, but they do
      // read: leaving them out of the count would let the short ones read
      // too much.
      {"a long addition among many short ones, all over (refused)", 4u << 20, 3000,
       [](std::mt19937_64& r, std::uint64_t size, std::uint64_t) {
         const std::uint64_t add = below(r, 31) == 0 ? 4096 + below(r, 4000) : 1 + below(r, 32);
         return Step{below(r, size - add), add, 0};
       }},
      {"lengths about the short read, across pages, to the last partial page", (1u << 20) + 1234,
       800,
       [](std::mt19937_64& r, std::uint64_t size, std::uint64_t last) {
         const std::uint64_t lengths[] = {1023, 1024, 1025, 4095, 4096, 4097, 16384, 65536, 70000};
         const std::uint64_t add = lengths[below(r, 9)];
         std::uint64_t at = 0;
         switch (below(r, 4)) {
           case 0:  // across a page's end
             at = (below(r, size / 4096) + 1) * 4096 - below(r, add) - 1;
             break;
           case 1:  // the last bytes of the source
             at = size - add;
             break;
           case 2:  // on from the last
             at = last;
             break;
           default:
             at = below(r, size);
         }
         at = std::min(at, size - add);
         return Step{at, add, below(r, 2) == 0 ? below(r, 500) : 0};
       }},
      {"a source the buffer holds whole", 40000, 3000,
       [](std::mt19937_64& r, std::uint64_t size, std::uint64_t) {
         const std::uint64_t add = 1 + below(r, 200);
         return Step{below(r, size - add), add, 0};
       }},
      {"everything mixed", 5u << 20, 3000,
       [](std::mt19937_64& r, std::uint64_t size, std::uint64_t last) {
         std::uint64_t add = 1 + below(r, below(r, 4) == 0 ? 10000 : 900);
         add = std::min(add, size);
         const std::uint64_t at =
             below(r, 3) == 0 ? below(r, size - add) : near(r, last, 30000, add, size);
         return Step{at, add, below(r, 2) == 0 ? below(r, 700) : 0};
       }},
  };
  return kCases;
}

Made make(const Case& c, const std::string& base, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  Made m;
  std::uint64_t last = 0;
  for (std::size_t i = 0; i < c.ops; ++i) {
    const Step s = c.pick(random, base.size(), last);
    append(m, base, random, s.at, s.add, s.literal);
    last = s.at + s.add;
  }
  return m;
}

struct Written {
  std::string delta;
  Delta2Stats stats;
};

Written write(const Delta2Piece& piece, int format, std::optional<std::uint64_t> limit) {
  // What is compressed does not matter here, only how fast.
  Delta2Options fast;
  fast.level = fast.difference_level = fast.runs_level = fast.changes_level = 1;
  Written w;
  w.delta = format == 3 ? delta3_plain_head() : std::string(delta2_magic());
  Delta2Writer writer([&](const Delta2Segment& segment) {
    Result<std::string> packed = format == 3 ? compress_delta3_segment(segment, fast)
                                             : compress_delta2_segment(segment, fast);
    if (!packed.ok()) return Status(packed.error_value());
    w.delta += packed.value();
    return success();
  });
  if (limit) writer.limit_reads(*limit);
  EXPECT_TRUE(writer.write(piece).ok());
  Result<Delta2Stats> stats = writer.finish();
  EXPECT_TRUE(stats.ok());
  if (stats.ok()) w.stats = stats.value();
  return w;
}

struct Rebuilt {
  Result<std::uint64_t> size = Error{"not rebuilt"};
  std::string bytes;
  std::uint64_t cost = 0;
};

Rebuilt rebuild(const std::string& delta, const std::string& base) {
  MemoryFile d(delta);
  CountedBase b(base);
  MemoryFile out;
  Sha256 hash;
  Rebuilt r;
  r.size = apply_delta(d, b, base.size(), ~std::uint64_t{0}, out, hash);
  r.bytes = out.bytes();
  r.cost = b.cost();
  return r;
}

// The additions as the rebuild meets them: cut where a segment's output is
// full (the cases' control streams never fill one first).
RebuildReads followed(const Delta2Piece& piece, std::uint64_t source_size, bool& within) {
  RebuildReads reads(source_size);
  within = true;
  std::uint64_t made = 0;
  for (const Delta2Op& op : piece.ops) {
    std::uint64_t at = op.at;
    for (std::uint64_t left = op.add; left > 0;) {
      const std::uint64_t room = kDelta2SegmentOutput - made % kDelta2SegmentOutput;
      const std::uint64_t take = std::min(left, room);
      made += take;
      within = reads.add(at, take, made, /*anyway=*/true) && within;
      at += take;
      left -= take;
    }
    made += op.literal;
  }
  return reads;
}

// The model's count is the rebuild's, read for read, and it refuses what
// the rebuild refuses: the encoder plans on it, so a model that drifted
// from the updater would let refused deltas through (or spoil good ones).
TEST(RebuildReads, CountsWhatTheRebuildReads) {
  for (const Case& c : cases()) {
    for (const int format : {2, 3}) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(format);
      const std::string base = noise(static_cast<std::size_t>(c.source_size), 7);
      const Made m = make(c, base, 99);
      bool within = false;
      const RebuildReads model = followed(m.piece, base.size(), within);
      const Rebuilt got = rebuild(write(m.piece, format, std::nullopt).delta, base);
      EXPECT_EQ(got.size.ok(), within) << (got.size.ok() ? "" : got.size.error());
      if (got.size.ok()) {
        EXPECT_EQ(got.bytes, m.target);
        EXPECT_EQ(model.cost(), got.cost);
      } else {
        EXPECT_EQ(got.size.error(), "reads the source more than 32 times over");
      }
    }
  }
  // The cases reach both sides of the limit.
  std::size_t refused = 0;
  for (const Case& c : cases()) {
    const std::string base = noise(static_cast<std::size_t>(c.source_size), 7);
    bool within = false;
    (void)followed(make(c, base, 99).piece, base.size(), within);
    refused += within ? 0 : 1;
  }
  EXPECT_EQ(refused, 3u);
}

// With the reads followed, every delta the writer makes is one the updater
// rebuilds; one it would have taken anyway is the same bytes, and one it
// would have refused keeps some of its additions.
TEST(RebuildReads, TheWriterKeepsEveryDeltaWithinTheLimit) {
  for (const Case& c : cases()) {
    for (const int format : {2, 3}) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(format);
      const std::string base = noise(static_cast<std::size_t>(c.source_size), 7);
      const Made m = make(c, base, 5);
      const Written free = write(m.piece, format, std::nullopt);
      const Written planned = write(m.piece, format, base.size());
      const Rebuilt got = rebuild(planned.delta, base);
      ASSERT_TRUE(got.size.ok()) << got.size.error();
      EXPECT_EQ(got.bytes, m.target);
      if (rebuild(free.delta, base).size.ok()) {
        EXPECT_EQ(planned.delta, free.delta);
        EXPECT_EQ(planned.stats.replanned, 0u);
      } else {
        EXPECT_GT(planned.stats.replanned, 0u);
        EXPECT_LT(planned.stats.replanned, planned.stats.added + planned.stats.replanned);
        EXPECT_EQ(planned.stats.added + planned.stats.literal, m.target.size());
      }
    }
  }
}

}  // namespace
}  // namespace bm::publish
