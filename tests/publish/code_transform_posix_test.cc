// Format 3's reference transform end to end: the publisher's encoder on
// executables in miniature, the updater's decoder rebuilding them.
#include <gtest/gtest.h>

#include <string>

#include "package/code_references.h"
#include "package/delta2.h"
#include "package/patch_format.h"
#include "publish/delta2_encoder.h"
#include "publish/exe_layout.h"
#include "support/memory_file.h"
#include "support/rebuild.h"
#include "support/test_util.h"
#include "support/tiny_executable.h"

namespace bm::publish {
namespace {

using test::MemoryFile;
using test::rebuilt;

std::string encode(const std::string& base, const std::string& target, bool transform) {
  MemoryFile b(base);
  MemoryFile t(target);
  MemoryFile out;
  Delta2Options options;
  options.format = 3;
  options.transform = transform;
  Result<Delta2Stats> stats = encode_delta2(b, t, out, options);
  EXPECT_TRUE(stats.ok()) << stats.error();
  if (stats.ok()) {
    EXPECT_EQ(stats.value().bytes, out.bytes().size());
  }
  return out.bytes();
}

// The byte after the magic: the transform the delta names.
int transform_of(const std::string& delta) { return delta.size() > 8 ? delta[8] : -1; }

TEST(CodeTransform, ReadsTheLayoutOfBothKinds) {
  for (const bool pe : {true, false}) {
    SCOPED_TRACE(pe ? "PE32+" : "ELF");
    const std::string image = test::tiny_executable({.pe = pe});
    const std::optional<ExeLayout> layout = read_exe_layout(image);
    ASSERT_TRUE(layout.has_value());
    EXPECT_EQ(layout->image_base, pe ? 0x140000000u : 0u);
    ASSERT_EQ(layout->regions.size(), pe ? 3u : 2u);
    EXPECT_EQ(layout->regions[0].kind, RegionKind::kCode);
    EXPECT_EQ(layout->regions[0].offset, 0x400u);
    EXPECT_EQ(layout->regions[0].address, 0x1000u);
    EXPECT_EQ(layout->regions[1].kind, RegionKind::kPointers);
    if (pe) {
      EXPECT_EQ(layout->regions[2].kind, RegionKind::kImageAddresses);
    }
    EXPECT_EQ(address_of(*layout, 0x410), std::optional<std::uint64_t>(0x1010));
    EXPECT_EQ(address_of(*layout, 0x10), std::nullopt);
  }
  // What only looks like one, or is cut short, has no layout.
  std::string pe = test::tiny_executable({});
  const struct {
    const char* name;
    std::string bytes;
  } kNone[] = {
      {"noise", test::noise(5000, 3)},
      {"MZ alone", "MZ"},
      {"cut in the section table", pe.substr(0, 0x190)},
      {"a 32-bit PE", std::string(pe).replace(0x98, 2, "\x0b\x01", 2)},
      {"another machine", std::string(pe).replace(0x84, 2, "\x4c\x01", 2)},
      {"ELF of another machine",
       "\x7f"
       "ELF\x02\x01" +
           std::string(12, '\0') + "\x03"},
  };
  for (const auto& c : kNone) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(read_exe_layout(c.bytes).has_value());
  }
  // A section that claims more of the file than there is is left out.
  std::string cut = pe.substr(0, pe.size() - 0x200);
  const std::optional<ExeLayout> layout = read_exe_layout(cut);
  ASSERT_TRUE(layout.has_value());
  for (const CodeRegion& r : layout->regions) EXPECT_LE(r.offset + r.size, cut.size());
}

// Code that only moved costs next to nothing: every call, jump, RIP-relative
// load, pointer and exception-table entry after the grown function changed,
// and the transform predicts them from the base.
TEST(CodeTransform, MovedCodeCostsLittleAndRebuildsExactly) {
  // The ELF is longer than a segment, so that additions are cut at their
  // borders, where the decoder predicts each part on its own.
  for (const bool pe : {true, false}) {
    SCOPED_TRACE(pe ? "PE32+" : "ELF");
    const int functions = pe ? 300 : 2500;
    const std::string v1 = test::tiny_executable({.pe = pe, .version = 1, .functions = functions});
    const std::string v2 = test::tiny_executable({.pe = pe, .version = 2, .functions = functions});
    if (!pe) {
      ASSERT_GT(v2.size(), kDelta2SegmentOutput);
    }
    ASSERT_NE(v1, v2);
    const std::string plain = encode(v1, v2, false);
    const std::string predicted = encode(v1, v2, true);
    EXPECT_EQ(transform_of(plain), 0);
    EXPECT_EQ(transform_of(predicted), 1);
    EXPECT_EQ(rebuilt(plain, v1), v2);
    EXPECT_EQ(rebuilt(predicted, v1), v2);
    EXPECT_LT(predicted.size() * 2, plain.size()) << predicted.size() << " " << plain.size();
    // And backwards, where the code shrank.
    EXPECT_EQ(rebuilt(encode(v2, v1, true), v2), v1);
  }
}

// Where the transform does not pay, or the files are not executables of
// one kind, the delta names none and is the plain one.
TEST(CodeTransform, OnlyWhereItPays) {
  const std::string pe = test::tiny_executable({.pe = true});
  const std::string elf = test::tiny_executable({.pe = false});
  std::string edited = pe;
  edited[0x500] = static_cast<char>(edited[0x500] ^ 0x5a);
  const std::string noise = test::noise(40000, 5);
  const struct {
    const char* name;
    std::string base;
    std::string target;
  } kCases[] = {
      {"one byte changed", pe, edited},
      {"identical", pe, pe},
      {"an ELF for a PE", elf, pe},
      {"not executables", noise, noise.substr(100) + "tail"},
      {"an executable from nothing", "", pe},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string delta = encode(c.base, c.target, true);
    EXPECT_EQ(delta, encode(c.base, c.target, false));
    EXPECT_EQ(rebuilt(delta, c.base), c.target);
  }
}

// Code cut into more pieces than the updater takes moves for, each piece
// moved apart: the encoder leaves the shortest matches out of the moves
// until they fit, and the delta still rebuilds.
TEST(CodeTransform, MovesBeyondTheUpdatersLimitAreLeftOut) {
  // Pieces of filler, each with a call to one of the next few; the new
  // version swaps the pieces in pairs, so that every piece moved, by one of
  // two distances, alternating, and every call changed: more moves than
  // the updater takes, none of them dispensable, so the delta goes plain.
  constexpr std::size_t kPieces = kMostAddressMoves + 8000;
  const std::string dice = test::noise(kPieces, 12);
  const auto roll = [&](std::size_t piece) { return static_cast<unsigned char>(dice[piece]); };
  const auto length = [](std::size_t) -> std::size_t { return 72; };
  std::vector<std::size_t> start(kPieces + 1, 0);
  for (std::size_t p = 0; p < kPieces; ++p) start[p + 1] = start[p] + length(p);
  const std::string filler = test::noise(start[kPieces], 11);
  const auto text_of = [&](bool swapped) {
    const auto place = [&](std::size_t piece) { return start[swapped ? piece ^ 1 : piece]; };
    std::string text(start[kPieces], '\0');
    for (std::size_t piece = 0; piece < kPieces; ++piece) {
      const std::size_t at = place(piece);
      for (std::size_t i = 0; i < length(piece); ++i) {
        const auto byte = static_cast<unsigned char>(filler[start[piece] + i]);
        text[at + i] = static_cast<char>(0x10 + byte % 0x30);
      }
      const std::size_t call = at + 30;  // within the piece: a match runs over it
      text[call] = '\xE8';
      const std::uint64_t rel = place((piece + 2 + roll(piece) % 8) % kPieces) - (call + 5);
      test::tiny_detail::put(text, call + 1, rel, 4);
    }
    return text;
  };
  const std::string code = text_of(false);
  const std::string reordered = text_of(true);
  // One code section holding it all, in the tiny executable's headers.
  const auto image = [](const std::string& text) {
    std::string file = test::tiny_executable({}).substr(0, 0x400);
    test::tiny_detail::put(file, 0x86, 1, 2);  // one section
    test::tiny_detail::put(file, 0x98 + 56, 0x1000 + text.size(), 4);
    const std::size_t section = 0x98 + 0xF0;
    test::tiny_detail::put(file, section + 8, text.size(), 4);
    test::tiny_detail::put(file, section + 16, text.size(), 4);
    return file + text;
  };
  const std::string v1 = image(code);
  const std::string v2 = image(reordered);
  ASSERT_TRUE(read_exe_layout(v1).has_value());
  const std::string delta = encode(v1, v2, true);
  EXPECT_EQ(rebuilt(delta, v1), v2);
}

}  // namespace
}  // namespace bm::publish
