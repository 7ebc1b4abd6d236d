/*
 * Checks the reading and writing of install markers entirely on in-memory strings, so no case
 * touches the disk. Hand-written texts, kept in tables, pin down which markers count and which
 * entries they yield, while the round trips feed what the two writers produce back to the parsers.
 * A bad entry costs a format 1 marker only that entry, but costs a format 2 marker everything. The
 * cases share no state and can run in any order.
 */
#include "package/marker_format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bm {
namespace {

using Entries = std::vector<std::string>;

TEST(ParseInstallMarker, HeaderDecidesWhetherTheMarkerCounts) {
  // The header must match exactly once blanks around it are trimmed; a byte-order mark is not
  // trimmed, so it makes the header fail. The UTF-8 check covers the whole text, so one bad byte
  // in a later line voids even a format 1 marker. Some literals are split after a hex escape
  // because the next letter, such as the "b" of "brackmoss", is itself a hex digit and would be
  // read as part of the escape.
  const struct {
    const char* name;
    std::string bytes;
    // std::nullopt means the marker as a whole does not count; an empty list means it counts but
    // names nothing. The two must not be merged.
    MarkerEntries entries;
  } kCases[] = {
      {"empty file", "", std::nullopt},
      {"header only", "brackmoss-install 1", Entries{}},
      {"header and LF", "brackmoss-install 1\n", Entries{}},
      {"other version", "brackmoss-install 3\na.dll\n", std::nullopt},
      {"format 2 with a format 1 line", "brackmoss-install 2\na.dll\n", std::nullopt},
      {"other letter case", "Brackmoss-Install 1\na.dll\n", std::nullopt},
      {"no space", "brackmoss-install1\n", std::nullopt},
      {"header not first", "\nbrackmoss-install 1\na.dll\n", std::nullopt},
      {"byte-order mark",
       "\xEF\xBB\xBF"
       "brackmoss-install 1\na.dll\n",
       std::nullopt},
      {"padded header, CR LF", " \tbrackmoss-install 1 \r\na.dll\r\nb.dll",
       Entries{"a.dll", "b.dll"}},
      {"invalid UTF-8 in a later line", "brackmoss-install 1\na.dll\nb\xFF.dll\n", std::nullopt},
      {"surrogate encoded in UTF-8", "brackmoss-install 1\n\xED\xA0\x80.dll\n", std::nullopt},
      {"no-break spaces trimmed",
       "brackmoss-install 1\n\xC2\xA0"
       "a b.dll\xC2\xA0\n",
       Entries{"a b.dll"}},
      {"comments and blank lines",
       "brackmoss-install 1\n# first\n   # indented\n \t \n\na.dll\n#b.dll\n", Entries{"a.dll"}},
      {"duplicates kept in order", "brackmoss-install 1\nb.dll\na.dll\nb.dll\n",
       Entries{"b.dll", "a.dll", "b.dll"}},
      {"lone CR inside a line is text", "brackmoss-install 1\na\rb.dll\n", Entries{"a\rb.dll"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_install_marker(c.bytes), c.entries);
  }
}

// Entries that could reach outside install_dir or name no file are dropped
// one by one; the rest of the marker still counts.
TEST(ParseInstallMarker, EntryRule) {
  // A ".." part is refused wherever it stands, while a "." part is refused only at the front:
  // "./x.dll" fails and "sub/./x.dll" passes. The entry with a NUL needs its explicit length of 6,
  // since a plain literal would end at the NUL and test just "x".
  const struct {
    std::string line;
    bool accepted;
  } kCases[] = {
      {"..\\x.dll", false},
      {"C:\\x.dll", false},
      {"C:x.dll", false},
      {"\\x.dll", false},
      {"/x.dll", false},
      {"./x.dll", false},
      {"sub\\..\\x.dll", false},
      {"sub/..", false},
      {"\\\\server\\share\\x.dll", false},
      {"\\\\?\\C:\\x.dll", false},
      {".", false},
      {std::string("x\0.dll", 6), false},
      {"sub/./x.dll", true},
      {"sub//x.dll", true},
      {"data\\x.pak", true},
      {"x.dll", true},
      {"dir/", true},
      {"...", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(is_acceptable_marker_entry(c.line), c.accepted);
    // The "ok.dll" line after the tested one tells a dropped entry from a rejected marker: for
    // "C:x.dll" the result is {"ok.dll"}, not std::nullopt. Accepted entries come back as spelled,
    // so "sub//x.dll" keeps both slashes.
    EXPECT_EQ(parse_install_marker("brackmoss-install 1\n" + c.line + "\nok.dll\n"),
              (c.accepted ? Entries{c.line, "ok.dll"} : Entries{"ok.dll"}));
  }
}

// What the publisher writes, the updater reads back entry for entry.
TEST(MakeInstallMarker, ReadsBackAsWritten) {
  const Entries kFiles = {".brackmoss-install", "Game.exe", "data\\x.pak",
                          "sub/\xC3\xA9t\xC3\xA9.txt"};
  const std::string text = make_install_marker(kFiles);
  EXPECT_EQ(text.substr(0, text.find('\n')), kInstallMarkerHeader);
  EXPECT_EQ(parse_install_marker(text), kFiles);
  // With no files the writer still has to emit the header, otherwise this would read back as
  // std::nullopt.
  EXPECT_EQ(parse_install_marker(make_install_marker({})), Entries{});
}

// Format 2: one bad line, or a path listed twice, and nothing of the marker
// counts; a sound one gives the same names as format 1 would.
TEST(ParseInstallMarker, FormatTwoIsAllOrNothing) {
  // The front of a format 2 line: decimal size, tab, 64 lower-case hex digits, tab. Each case
  // appends the path.
  const std::string kSum = "5\t" + std::string(64, 'a') + "\t";
  const std::string kHeader = "brackmoss-install 2\n";
  // Sizes run up to 18446744073709551615, the largest 64-bit value; one more is refused rather
  // than wrapped to 0. Dashes in place of size and digest pass for ".brackmoss-install" but not
  // for "x". Slash and backslash count as equal when looking for repeats, so "data/x" and "data\x"
  // clash, whereas "x" and "X" do not.
  const struct {
    const char* name;
    std::string body;
    MarkerEntries entries;
  } kCases[] = {
      {"sound, comments and CR LF",
       "# build 2\r\n" + kSum + "Game.exe\r\n\r\n-\t-\t.brackmoss-install\n" + kSum + "a b/c.pak",
       Entries{"Game.exe", ".brackmoss-install", "a b/c.pak"}},
      {"format 1 line", kSum + "Game.exe\nother.dll\n", std::nullopt},
      {"size with a sign", "+5\t" + std::string(64, 'a') + "\tx\n", std::nullopt},
      {"size too big", "18446744073709551616\t" + std::string(64, 'a') + "\tx\n", std::nullopt},
      {"largest size", "18446744073709551615\t" + std::string(64, 'a') + "\tx\n", Entries{"x"}},
      {"upper-case digest", "5\t" + std::string(64, 'A') + "\tx\n", std::nullopt},
      {"short digest", "5\t" + std::string(63, 'a') + "\tx\n", std::nullopt},
      {"fourth field", kSum + "x\textra\n", std::nullopt},
      {"path climbing out", kSum + "../x\n", std::nullopt},
      {"empty path", kSum + "\n", std::nullopt},
      {"no sum for an ordinary file", "-\t-\tx\n", std::nullopt},
      {"listed twice", kSum + "data/x\n" + kSum + "data\\x\n", std::nullopt},
      {"same name in other case is another file", kSum + "x\n" + kSum + "X\n", Entries{"x", "X"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_install_marker(kHeader + c.body), c.entries);
    // Both parsers must agree on whether a marker counts, whichever one a caller uses.
    EXPECT_EQ(parse_install_marker_files(kHeader + c.body).has_value(), c.entries.has_value());
  }
  // Format 1 has no sums to give.
  EXPECT_FALSE(parse_install_marker_files("brackmoss-install 1\nx\n"));
}

TEST(MakeInstallMarker, FormatTwoReadsBackAsWritten) {
  // A file of size 0 still has a sum, which must read back as distinct from an entry without one.
  FileSum empty{0, {}};
  // More than 32 bits hold, so a size cut short would read back as 7.
  FileSum big{(1ull << 40) + 7, {}};
  for (std::size_t i = 0; i < big.sha256.size(); ++i) {
    // The bytes all differ, which exposes a swapped order, and some are below 16 (i = 7 gives 259,
    // stored as 3), which exposes a lost leading zero in the hex text.
    big.sha256[i] = static_cast<std::uint8_t>(i * 37);
  }
  const std::vector<MarkerFile> kFiles = {{".brackmoss-install", std::nullopt},
                                          {"Game.exe", big},
                                          {"sub/\xC3\xA9t\xC3\xA9.txt", empty}};
  const std::string text = make_install_marker_v2(kFiles);
  EXPECT_EQ(text.substr(0, text.find('\n')), kInstallMarkerHeader2);
  EXPECT_EQ(parse_install_marker_files(text), kFiles);
  EXPECT_EQ(parse_install_marker(text),
            (Entries{".brackmoss-install", "Game.exe", "sub/\xC3\xA9t\xC3\xA9.txt"}));
}

// The release order rides in a line every reader skips as a comment, so an
// updater of any age reads the same files from a marker with or without it,
// and a client finds it right after the header only.
TEST(MakeInstallMarker, ReleaseOrderLineIsReadOnlyByWhoLooksForIt) {
  const std::vector<MarkerFile> kFiles = {{".brackmoss-install", std::nullopt},
                                          {"Game.exe", FileSum{3, {}}}};
  const std::string plain = make_install_marker_v2(kFiles);
  const std::string ordered = make_install_marker_v2(kFiles, 1767312000u);
  // The header is 19 characters long with its LF at index 19, so searching from 20 finds the end
  // of the second line.
  EXPECT_EQ(ordered.substr(0, ordered.find('\n', 20) + 1),
            "brackmoss-install 2\n#release-order\t1767312000\n");
  EXPECT_EQ(parse_install_marker_files(ordered), kFiles);
  EXPECT_EQ(parse_install_marker(ordered), parse_install_marker(plain));
  EXPECT_EQ(marker_release_order(ordered), 1767312000u);
  EXPECT_EQ(marker_release_order(plain), std::nullopt);

  // The number must be plain decimal that fits 64 bits: "0" is an order, but "07", a sign,
  // trailing text or twenty nines give none. Either format may carry the line, yet a single entry
  // between it and the header hides it.
  const struct {
    std::string text;
    std::optional<std::uint64_t> order;
  } kCases[] = {
      {"brackmoss-install 1\n#release-order\t7\nGame.exe\n", 7u},
      {"brackmoss-install 2\r\n#release-order\t0\r\n", 0u},
      {"brackmoss-install 2\n#release-order\t07\n", std::nullopt},
      {"brackmoss-install 2\n#release-order\t-7\n", std::nullopt},
      {"brackmoss-install 2\n#release-order\t7x\n", std::nullopt},
      {"brackmoss-install 2\n#release-order\t\n", std::nullopt},
      {"brackmoss-install 2\n#release-order\t99999999999999999999\n", std::nullopt},
      {"brackmoss-install 2\n#release-order 7\n", std::nullopt},
      {"brackmoss-install 2\n-\t-\t.brackmoss-install\n#release-order\t7\n", std::nullopt},
      {"brackmoss-install 3\n#release-order\t7\n", std::nullopt},
      {"#release-order\t7\n", std::nullopt},
  };
  for (const auto& c : kCases) EXPECT_EQ(marker_release_order(c.text), c.order) << c.text;
}

// A reader that already knows most entries holds only the others, in either
// format, and what it leaves out changes nothing about which marker counts.
TEST(ParseInstallMarker, KeepHoldsOnlyTheEntriesItKeeps) {
  const Entries kOne = {"a.txt", "data/b.pak", "c.txt"};
  const Entries kTwo = {".brackmoss-install", "a.txt", "data/b.pak", "c.txt"};
  std::vector<MarkerFile> two;
  for (const std::string& e : kTwo) {
    // Only the marker's own entry may go without a sum. The explicit optional gives both branches
    // of the conditional a common type.
    two.push_back({e, e == kTwo[0] ? std::nullopt : std::optional<FileSum>(FileSum{0, {}})});
  }
  const struct {
    std::string text;
    Entries all;
    Entries kept;
  } kCases[] = {
      {make_install_marker(kOne), kOne, {"a.txt", "c.txt"}},
      {make_install_marker_v2(two), kTwo, {".brackmoss-install", "a.txt", "c.txt"}},
  };
  // The filter sees the bare path in both formats, without size or digest, so one comparison
  // serves both.
  const auto not_b = [](std::string_view e) { return e != "data/b.pak"; };
  const auto none = [](std::string_view) { return false; };
  for (const auto& c : kCases) {
    EXPECT_EQ(parse_install_marker(c.text, not_b), c.kept) << c.text;
    // Keeping nothing still yields an empty list, so a caller can tell a sound marker from one
    // that does not count.
    EXPECT_EQ(parse_install_marker(c.text, none), Entries{}) << c.text;
    EXPECT_EQ(parse_install_marker(c.text), c.all) << c.text;
  }
  EXPECT_EQ(parse_install_marker("not a marker\na.txt\n", not_b), std::nullopt);
}

}  // namespace
}  // namespace bm
