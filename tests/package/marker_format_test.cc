#include "package/marker_format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bm {
namespace {

using Entries = std::vector<std::string>;

TEST(ParseInstallMarker, HeaderDecidesWhetherTheMarkerCounts) {
  const struct {
    const char* name;
    std::string bytes;
    MarkerEntries entries;
  } kCases[] = {
      {"empty file", "", std::nullopt},
      {"header only", "brackmoss-install 1", Entries{}},
      {"header and LF", "brackmoss-install 1\n", Entries{}},
      {"other version", "brackmoss-install 2\na.dll\n", std::nullopt},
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
  EXPECT_EQ(parse_install_marker(make_install_marker({})), Entries{});
}

}  // namespace
}  // namespace bm
