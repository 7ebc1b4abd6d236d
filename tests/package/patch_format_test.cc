/*
 * Checks the two formats a patch is made of: the binary delta, which rebuilds a target from a
 * source file, and the text description, which names the base and the sources of each delta. Delta
 * tests put operations after the magic, run them through rebuild and compare the output and its
 * digest, or the error. Description tests write a description and read it back, then give the
 * parser faulty texts and expect the exact message for each.
 */
#include "package/patch_format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "base/text.h"
#include "support/memory_file.h"

namespace bm {
namespace {

// bytes and sha256 are filled even when size holds an error, so a test can see what was written
// before the refusal.
struct Rebuilt {
  Result<std::uint64_t> size;
  std::string bytes;
  std::string sha256;
};

// max_size defaults to 2^40 bytes, far above the outputs here, so the limit counts only where a
// test passes one.
Rebuilt rebuild(const std::string& delta, const std::string& source,
                std::uint64_t max_size = std::uint64_t{1} << 40) {
  test::MemoryFile delta_file(delta);
  test::MemoryFile source_file(source);
  test::MemoryFile out;
  Sha256 hash;
  Result<std::uint64_t> size =
      apply_delta(delta_file, source_file, source.size(), max_size, out, hash);
  // The digest comes from the hash handed to apply_delta, not from the bytes in out, so comparing
  // it with sha256_hex of the expected bytes checks that what was hashed is what was written.
  Result<Sha256Digest> digest = hash.finish();
  return {std::move(size), out.bytes(), digest.ok() ? lower_hex(digest.value()) : ""};
}

std::string sha256_hex(const std::string& bytes) {
  Result<Sha256Digest> digest = sha256_of(bytes);
  return digest.ok() ? lower_hex(digest.value()) : "";
}

TEST(ApplyDelta, RebuildsAtTheSourcesEdges) {
  std::string source(300000, '\0');  // longer than one copy buffer
  // Adding i / 251 keeps the pattern from simply repeating every 256 bytes: source[0] is 0, but
  // source[256] is 1792 + 1, which is 1 as a byte. This helps a copy from a wrong offset to show.
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<char>(i * 7 + i / 251);
  const std::string magic = kDeltaMagic;
  const struct {
    const char* name;
    std::string ops;
    std::string expected;
  } kCases[] = {
      {"no operations: an empty file", "", ""},
      {"whole source",
       [&] {
         std::string d;
         append_copy_op(d, 0, source.size());
         return d;
       }(),
       source},
      {"copy ending exactly at the end, data around it",
       [&] {
         std::string d;
         append_data_op(d, "head");
         // Offset 299990 plus 10 is 300000, exactly the source's size, the furthest a copy may
         // reach.
         append_copy_op(d, source.size() - 10, 10);
         append_data_op(d, std::string(70000, 'x'));
         return d;
       }(),
       "head" + source.substr(source.size() - 10) + std::string(70000, 'x')},
      {"copies out of order and repeated",
       [&] {
         std::string d;
         append_copy_op(d, 5000, 4096);
         append_copy_op(d, 0, 1);
         // Goes back to an offset already used, so the source has to be read by position and not
         // straight through.
         append_copy_op(d, 5000, 4096);
         return d;
       }(),
       source.substr(5000, 4096) + source.substr(0, 1) + source.substr(5000, 4096)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Rebuilt got = rebuild(magic + c.ops, source);
    ASSERT_TRUE(got.size.ok()) << got.size.error();
    EXPECT_EQ(got.size.value(), c.expected.size());
    EXPECT_EQ(got.bytes, c.expected);
    EXPECT_EQ(got.sha256, sha256_hex(c.expected));
  }
}

TEST(ApplyDelta, RefusesMalformedDeltas) {
  const std::string source = "0123456789";
  const std::string magic = kDeltaMagic;
  std::string copy_past;
  append_copy_op(copy_past, 5, 6);
  std::string offset_past;
  append_copy_op(offset_past, 11, 1);
  std::string huge;  // offset + length wraps around
  // The length is 2^64 - 3, so adding the offset 5 wraps to 2, which would pass a plain comparison
  // of the sum with the size. The range check must not rest on that sum.
  append_copy_op(huge, 5, ~std::uint64_t{0} - 2);
  std::string empty_copy;
  append_copy_op(empty_copy, 0, 0);
  std::string short_data;
  append_data_op(short_data, "abcdef");
  short_data.pop_back();
  std::string cut_header;
  append_copy_op(cut_header, 0, 1);
  // Cut before the magic is put in front, so nine bytes of the operation itself remain, too few
  // for its header.
  cut_header.resize(9);
  const struct {
    const char* name;
    std::string delta;
    const char* error;
  } kCases[] = {
      {"no magic", "", "not a delta"},
      {"other magic", "BMDELTA5", "not a delta"},
      {"copy one past the end", magic + copy_past, "copy past the end of the source"},
      {"offset past the end", magic + offset_past, "copy past the end of the source"},
      {"length wrapping around", magic + huge, "copy past the end of the source"},
      {"empty copy", magic + empty_copy, "empty operation"},
      {"data cut short", magic + short_data, "truncated operation"},
      {"header cut short", magic + cut_header, "truncated operation"},
      {"unknown operation", magic + "X", "unknown operation"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Rebuilt got = rebuild(c.delta, source);
    ASSERT_FALSE(got.size.ok());
    EXPECT_EQ(got.size.error(), c.error);
  }
}

// A signed delta may still claim far more than its target: rebuilding stops
// at the recorded size, not after the disk has filled with what the digest
// check would refuse.
TEST(ApplyDelta, StopsAsSoonAsTheOutputPassesTheTargetsSize) {
  const std::string source(200000, 's');
  std::string ops = kDeltaMagic;
  // 150 copies of 200000 bytes claim 30000000 in all, against a limit of 200001: the first copy
  // fits, the second must be refused.
  for (int i = 0; i < 150; ++i) append_copy_op(ops, 0, source.size());
  const Rebuilt got = rebuild(ops, source, source.size() + 1);
  ASSERT_FALSE(got.size.ok());
  EXPECT_EQ(got.size.error(), "output longer than 200001 bytes");
  EXPECT_LE(got.bytes.size(), source.size() + 1);
  std::string data = kDeltaMagic;
  append_data_op(data, "abcd");
  // The limit is inclusive: four bytes pass with 4 and fail with 3, where the data operation is
  // refused before any of its bytes is written.
  EXPECT_TRUE(rebuild(data, source, 4).size.ok());
  const Rebuilt over = rebuild(data, source, 3);
  ASSERT_FALSE(over.size.ok());
  EXPECT_EQ(over.bytes, "");
}

TEST(PatchDescription, ReadsBackAsWritten) {
  PatchDescription d;
  for (std::size_t i = 0; i < d.base.size(); ++i) d.base[i] = static_cast<std::uint8_t>(255 - i);
  // A delta line has no field for a source's origin, so only a single base source fits it.
  // data/b.pak with two sources and data/c.pak with one new source need a rebuild line, where each
  // path follows its own "new" or "base".
  d.deltas = {{"data/a.pak", {{"data/a.pak"}}},
              {"new name.bin", {{"old/\xC3\xA9.bin"}}},
              {"data/b.pak", {{"data/a.pak", SourceFrom::kNew}, {"old/b.pak"}}},
              {"data/c.pak", {{"data/b.pak", SourceFrom::kNew}}}};
  const std::string text = format_patch_description(d);
  // A delta from one base file is written as every updater reads it.
  EXPECT_EQ(text, "brackmoss-patch 1\nbase\t" + lower_hex(d.base) +
                      "\ndelta\tdata/a.pak\tdata/a.pak\n"
                      "delta\tnew name.bin\told/\xC3\xA9.bin\n"
                      "rebuild\tdata/b.pak\tnew\tdata/a.pak\tbase\told/b.pak\n"
                      "rebuild\tdata/c.pak\tnew\tdata/b.pak\n");
  Result<PatchDescription> parsed = parse_patch_description(text);
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_EQ(parsed.value(), d);
  EXPECT_TRUE(is_single_base_delta(d.deltas[1]));
  EXPECT_FALSE(is_single_base_delta(d.deltas[2]));
  EXPECT_FALSE(is_single_base_delta(d.deltas[3]));
  EXPECT_EQ(sources_text(d.deltas[2]), "new data/a.pak + old/b.pak");
  // Version and marker change together: the parser refuses version 2 without a marker line and
  // version 1 with one.
  d.version = 2;
  d.marker = FileSum{1041573, d.base};
  parsed = parse_patch_description(format_patch_description(d));
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_EQ(parsed.value(), d);
}

TEST(PatchDescription, RefusesAnythingButAWholeDescription) {
  const std::string header = "brackmoss-patch 1\n";
  const std::string base = "base\t" + std::string(64, '0') + "\n";
  const std::string marker = "marker\t12\t" + std::string(64, 'a') + "\n";
  // The lines have a fixed order: header, base, in version 2 the marker, then the deltas. Line
  // numbers count from one, so with header and base in front the faulty line is often the third. A
  // base or marker that is missing altogether is reported without a number. Targets that differ
  // only in the kind of slash count as one.
  const struct {
    const char* name;
    std::string text;
    const char* error;
  } kCases[] = {
      {"empty", "", "line 1: not a patch description"},
      {"other header", "brackmoss-patch 3\n" + base, "line 1: not a patch description"},
      {"version 2 without its marker", "brackmoss-patch 2\n" + base, "no marker line"},
      {"a marker in version 1", header + base + marker, "line 3: not a base or delta line"},
      {"the marker after a delta", "brackmoss-patch 2\n" + base + "delta\tx\tx\n" + marker,
       "line 4: a marker line not right after the base"},
      {"two markers", "brackmoss-patch 2\n" + base + marker + marker,
       "line 4: a marker line not right after the base"},
      {"the marker first", "brackmoss-patch 2\n" + marker + base,
       "line 2: a marker line not right after the base"},
      {"marker size with a leading zero",
       "brackmoss-patch 2\n" + base + "marker\t012\t" + std::string(64, 'a') + "\n",
       "line 3: marker is not a size and a SHA-256"},
      {"marker digest in capitals",
       "brackmoss-patch 2\n" + base + "marker\t12\t" + std::string(64, 'A') + "\n",
       "line 3: marker is not a size and a SHA-256"},
      {"no base", header, "no base line"},
      {"two bases", header + base + base, "line 3: a second base"},
      {"base not hex", header + "base\txyz\n", "line 2: base is not a SHA-256"},
      {"delta climbing out", header + base + "delta\t../x\tx\n",
       "line 3: a path that is not a plain relative path"},
      {"delta without a source", header + base + "delta\tx\n", "line 3: not a base or delta line"},
      {"target twice", header + base + "delta\tdata/x\ta\ndelta\tdata\\x\tb\n",
       "line 4: a second delta for data\\x"},
      {"blank line", header + base + "\n", "line 3: not a base or delta line"},
      {"CR LF", "brackmoss-patch 1\r\n" + base, "line 1: not a patch description"},
      {"rebuild without a source", header + base + "rebuild\tx\n",
       "line 3: not a base or delta line"},
      {"rebuild with half a source", header + base + "rebuild\tx\tbase\n",
       "line 3: not a base or delta line"},
      {"rebuild from neither base nor new", header + base + "rebuild\tx\tstaged\ty\n",
       "line 3: a source neither base nor new"},
      {"rebuild from a source climbing out",
       header + base + "rebuild\tx\tbase\ta\tnew\t../files/a\n",
       "line 3: a path that is not a plain relative path"},
      {"rebuild from an absolute path", header + base + "rebuild\tx\tnew\t/etc/passwd\n",
       "line 3: a path that is not a plain relative path"},
      {"rebuild target climbing out", header + base + "rebuild\t../x\tbase\ta\n",
       "line 3: a path that is not a plain relative path"},
      {"delta and rebuild of one target", header + base + "delta\tx\ta\nrebuild\tx\tnew\ty\n",
       "line 4: a second delta for x"},
      {"too many sources",
       [&] {
         // The loop includes its bound, so it writes sources s0 to s16, 17 in all, one above the
         // limit of 16.
         std::string line = "rebuild\tx";
         for (std::size_t i = 0; i <= kMaxDeltaSources; ++i)
           line += "\tbase\ts" + std::to_string(i);
         return header + base + line + "\n";
       }(),
       "line 3: more than 16 sources"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Result<PatchDescription> parsed = parse_patch_description(c.text);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error(), c.error);
  }
}

}  // namespace
}  // namespace bm
