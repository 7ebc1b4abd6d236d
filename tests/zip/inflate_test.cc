#include "zip/inflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <string>

#include "support/test_util.h"

namespace bm::test {
namespace {

const unsigned char* bytes(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Raw deflate data made by zlib at `level` (0 gives stored blocks) with
// `strategy`; `flush_every` > 0 ends a block after every that many input
// bytes, so the stream holds many blocks of mixed kinds.
std::string deflate_with(const std::string& data, int level, int strategy = Z_DEFAULT_STRATEGY,
                         std::size_t flush_every = 0) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, strategy);
  std::string out;
  const std::size_t step = flush_every > 0 ? flush_every : std::max<std::size_t>(data.size(), 1);
  std::size_t at = 0;
  int flush = Z_NO_FLUSH;
  do {
    const std::size_t n = std::min(step, data.size() - at);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + at));
    z.avail_in = static_cast<uInt>(n);
    at += n;
    flush = at == data.size() ? Z_FINISH : Z_FULL_FLUSH;
    do {
      char buf[4096];
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      deflate(&z, flush);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
  } while (flush != Z_FINISH);
  deflateEnd(&z);
  return out;
}

struct Decoded {
  std::string data;
  InflateStep::Outcome outcome = InflateStep::Outcome::kMore;
  std::size_t input_left = 0;  // fed but not taken when the decoding stopped
};

// Feeds `stream` in pieces of `in_piece` bytes and takes output `out_room`
// bytes at a time, as the reader does: more input only once the previous
// piece is used up, until the stream ends, fails or stalls without input.
Decoded decode(Inflater& inflater, const std::string& stream, std::size_t in_piece,
               std::size_t out_room) {
  Decoded d;
  std::string out(out_room, '\0');
  std::size_t fed = 0;
  for (;;) {
    if (inflater.input_left() == 0 && fed < stream.size()) {
      const std::size_t n = std::min(in_piece, stream.size() - fed);
      inflater.feed(bytes(stream) + fed, n);
      fed += n;
    }
    const InflateStep step = inflater.take(reinterpret_cast<unsigned char*>(out.data()), out_room);
    EXPECT_LE(step.produced, out_room);
    d.data.append(out.data(), step.produced);
    d.outcome = step.outcome;
    if (step.outcome != InflateStep::Outcome::kMore) break;
    if (step.produced == 0 && inflater.input_left() == 0 && fed == stream.size()) break;
  }
  d.input_left = inflater.input_left() + (stream.size() - fed);
  return d;
}

// Text with matches at every distance up to the 32 KiB window, followed by
// bytes that do not compress.
std::string mixed_data() {
  std::string s;
  for (int i = 0; s.size() < 300000; ++i) {
    s += "asset " + std::to_string(i * 7919 % 100003) + " block;";
    if (i % 500 == 0) s += noise(700, static_cast<std::uint32_t>(i));
  }
  return s;
}

TEST(Inflate, DecodesEveryBlockKindInAnyPieces) {
  const std::string text = mixed_data();
  const struct {
    const char* what;
    std::string data;
    std::string stream;
  } kStreams[] = {
      {"empty", "", deflate_with("", 6)},
      {"stored blocks", text, deflate_with(text, 0)},
      {"fixed codes", text, deflate_with(text, 6, Z_FIXED)},
      {"dynamic codes", text, deflate_with(text, 9)},
      {"many blocks of mixed kinds", text, deflate_with(text, 6, Z_DEFAULT_STRATEGY, 1000)},
      {"incompressible", noise(100000), deflate_with(noise(100000), 6)},
  };
  const struct {
    std::size_t in_piece;
    std::size_t out_room;
  } kPieces[] = {{1, 8192}, {8192, 1}, {13, 7}, {8192, 8192}, {1 << 20, 1 << 20}};
  std::unique_ptr<Inflater> inflater = Inflater::create();
  ASSERT_TRUE(inflater);
  for (const auto& s : kStreams) {
    for (const auto& p : kPieces) {
      if (p.in_piece * 64 < s.stream.size() && p.out_room < 8) continue;  // too slow, no news
      SCOPED_TRACE(std::string(s.what) + ", input by " + std::to_string(p.in_piece) +
                   ", output by " + std::to_string(p.out_room));
      inflater->reset();
      const Decoded d = decode(*inflater, s.stream, p.in_piece, p.out_room);
      EXPECT_EQ(d.outcome, InflateStep::Outcome::kEnd);
      EXPECT_TRUE(d.data == s.data) << d.data.size() << " bytes of " << s.data.size();
    }
  }
}

// The ZIP entry's compressed size may hold bytes after the stream's end:
// they are not data.
TEST(Inflate, StopsAtTheStreamsEnd) {
  const std::string text = mixed_data();
  std::unique_ptr<Inflater> inflater = Inflater::create();
  ASSERT_TRUE(inflater);
  const Decoded d = decode(*inflater, deflate_with(text, 6) + noise(5000), 8192, 8192);
  EXPECT_EQ(d.outcome, InflateStep::Outcome::kEnd);
  EXPECT_TRUE(d.data == text);
}

// A stream cut anywhere never reports its end; it stalls with its input
// used up, or is found corrupt.
TEST(Inflate, StreamCutShortNeverEnds) {
  const std::string text = mixed_data().substr(0, 40000);
  const std::string stream = deflate_with(text, 6, Z_DEFAULT_STRATEGY, 9000);
  std::unique_ptr<Inflater> inflater = Inflater::create();
  ASSERT_TRUE(inflater);
  for (std::size_t cut = 0; cut < stream.size(); cut += 1 + cut / 16) {
    SCOPED_TRACE("cut at " + std::to_string(cut) + " of " + std::to_string(stream.size()));
    inflater->reset();
    const Decoded d = decode(*inflater, stream.substr(0, cut), 8192, 8192);
    EXPECT_NE(d.outcome, InflateStep::Outcome::kEnd);
    if (d.outcome == InflateStep::Outcome::kMore) {
      EXPECT_EQ(d.input_left, 0u);
    }
    EXPECT_TRUE(text.compare(0, d.data.size(), d.data) == 0);
  }
}

TEST(Inflate, CorruptStreams) {
  const std::string good = deflate_with("a short text, a short text, a short text", 6);
  const struct {
    const char* what;
    std::string stream;
  } kCases[] = {
      {"reserved block type", std::string(1, '\x07') + good.substr(1)},
      {"stored block length not matched by its complement", std::string("\x01\x05\x00\x05\x00", 5)},
      // A fixed-code block whose first symbol is a match at distance 1
      // before any output.
      {"distance before the start", std::string("\x03\x02\x00", 3)},
  };
  std::unique_ptr<Inflater> inflater = Inflater::create();
  ASSERT_TRUE(inflater);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    inflater->reset();
    EXPECT_EQ(decode(*inflater, c.stream, 8192, 8192).outcome, InflateStep::Outcome::kCorrupt);
  }
  // A reset after a failure gives a sound decoder again.
  inflater->reset();
  EXPECT_EQ(decode(*inflater, good, 8192, 8192).data, "a short text, a short text, a short text");
}

// A stream abandoned half way leaves nothing behind for the next one.
TEST(Inflate, ResetStartsAfresh) {
  const std::string first = mixed_data();
  const std::string second = "the second entry";
  std::unique_ptr<Inflater> inflater = Inflater::create();
  ASSERT_TRUE(inflater);
  const std::string stream = deflate_with(first, 6);
  inflater->feed(bytes(stream), stream.size() / 2);
  char buf[1000];
  EXPECT_EQ(inflater->take(reinterpret_cast<unsigned char*>(buf), sizeof buf).produced, sizeof buf);
  inflater->reset();
  const Decoded d = decode(*inflater, deflate_with(second, 6), 8192, 8192);
  EXPECT_EQ(d.outcome, InflateStep::Outcome::kEnd);
  EXPECT_EQ(d.data, second);
}

TEST(Inflate, Crc32) {
  const std::string check = "123456789";
  EXPECT_EQ(crc32_update(0, bytes(check), check.size()), 0xCBF43926u);
  EXPECT_EQ(crc32_update(0, nullptr, 0), 0u);
  // Continued over pieces of any size, it is zlib's CRC-32 of the whole.
  const std::string data = noise(100003);
  const auto whole = static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  for (std::size_t piece : {1u, 3u, 64u, 8192u, 100003u}) {
    std::uint32_t crc = 0;
    for (std::size_t at = 0; at < data.size(); at += piece) {
      crc = crc32_update(crc, bytes(data) + at, std::min(piece, data.size() - at));
    }
    EXPECT_EQ(crc, whole) << "pieces of " << piece;
  }
}

}  // namespace
}  // namespace bm::test
