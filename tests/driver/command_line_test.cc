/*
 * Follows a command line through its stages. split_command_line cuts UTF-16 text into elements,
 * command_line_elements turns either raw form, a UTF-16 line or an argv, into UTF-8 strings or
 * refuses it, and prepare_arguments checks the count and yields the UpdateArgs that log_arguments
 * writes out. Element 0 is the program path and does not count towards the eight arguments.
 */
#include "driver/command_line.h"

#include <gtest/gtest.h>

#include "base/unicode.h"
#include "support/test_util.h"

namespace bm {
namespace {

// Converts to UTF-8 so that the table can use plain strings. The conversion result is dereferenced
// unchecked, so the lines passed in must be well-formed UTF-16; ill-formed input is tested through
// command_line_elements instead.
std::vector<std::string> split(const std::u16string& line) {
  std::vector<std::string> out;
  for (const std::u16string& e : split_command_line(line)) out.push_back(*utf16_to_utf8(e));
  return out;
}

TEST(CommandLine, Splitting) {
  using V = std::vector<std::string>;
  // In the trailing-backslash case the backslash makes the quote after dir literal, so the quoted
  // part never closes and swallows the blank and the next word into one element. Blanks at the end
  // of a line add no element, but an empty pair of quotes does.
  const struct {
    const char16_t* line;
    V elements;
  } kCases[] = {
      {u"up.exe a b", V{"up.exe", "a", "b"}},
      {u"\"C:\\Program Files\\up.exe\" a", V{"C:\\Program Files\\up.exe", "a"}},
      {u"C:\\a\\up.exe   \"my dir\\x.zip\"\tz", V{"C:\\a\\up.exe", "my dir\\x.zip", "z"}},
      {u"p \\\\\"a b\"", V{"p", "\\a b"}},  // 2 backslashes + quote: one \, opens
      {u"p \\\"a", V{"p", "\"a"}},          // 1 backslash + quote: literal quote
      {u"p a\\\\b", V{"p", "a\\\\b"}},      // backslashes not before a quote
      {u"p \"a\"\"b\"", V{"p", "a\"b"}},    // "" inside quotes
      {u"p a \"\"", V{"p", "a", ""}},       // final empty element
      {u"p \"\" b", V{"p", "", "b"}},
      {u"p \"C:\\dir\\\" next", V{"p", "C:\\dir\" next"}},  // trailing-backslash pitfall
      {u"p \"open", V{"p", "open"}},
      {u"p \"", V{"p", ""}},  // a final quote stays quoted
      {u"p a   ", V{"p", "a"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(*utf16_to_utf8(c.line));
    EXPECT_EQ(split(c.line), c.elements);
  }
}

// The image path stands in as element 0 when the line is empty, so the argument count comes out as
// 0.
TEST(CommandLine, EmptyLineGivesOnlyTheImagePath) {
  RawCommandLine raw;
  raw.is_utf16 = true;
  raw.image = "C:\\x\\up.exe";
  Result<std::vector<std::string>> e = command_line_elements(raw);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e.value(), std::vector<std::string>{"C:\\x\\up.exe"});
  EXPECT_EQ(prepare_arguments(e.value()).error(),
            "expected 8 args (parent_pid archive_path sha256 install_dir exe_path version "
            "filename signature_hex), got 0");
}

TEST(CommandLine, IllFormedElementsAreRefused) {
  RawCommandLine wide;
  wide.is_utf16 = true;
  wide.line = u"p a ";
  wide.line += static_cast<char16_t>(0xDC00);
  EXPECT_FALSE(command_line_elements(wide).ok());

  RawCommandLine posix;
  posix.argv = {"p", "a", "b\xFF"};
  Result<std::vector<std::string>> e = command_line_elements(posix);
  ASSERT_FALSE(e.ok());
  // The number in the message counts the program path as 0, so the third element is argument 2.
  EXPECT_EQ(e.error(), "command line argument 2 is not valid UTF-8; refusing");
}

TEST(CommandLine, CountMustBeEight) {
  for (std::size_t args : {0u, 7u, 9u}) {
    SCOPED_TRACE(args);
    // One extra element for the program path, which the reported count leaves out.
    std::vector<std::string> elements(args + 1, "x");
    EXPECT_EQ(prepare_arguments(elements).error(),
              "expected 8 args (parent_pid archive_path sha256 install_dir exe_path version "
              "filename signature_hex), got " +
                  std::to_string(args));
  }
  // Not even the program path: still none of the eight.
  EXPECT_EQ(prepare_arguments({}).error(),
            "expected 8 args (parent_pid archive_path sha256 install_dir exe_path version "
            "filename signature_hex), got 0");
}

TEST(CommandLine, PreparesAndLogsSixFields) {
  // The empty parent_pid is accepted at this stage. The two hex fields are given in upper case to
  // show that both come back lower-cased.
  const std::vector<std::string> elements = {"up.exe", "",         "C:\\dl\\u.zip",
                                             "ABCDEF", "C:\\Game", "C:\\Game\\g.exe",
                                             "2.0",    "u.zip",    "DEADBEEF"};
  Result<UpdateArgs> args = prepare_arguments(elements);
  ASSERT_TRUE(args.ok());
  EXPECT_EQ(args.value().sha256, "abcdef");
  EXPECT_EQ(args.value().signature_hex, "deadbeef");
  test::MemoryLog log;
  log_arguments(log.get(), args.value());
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "  archive:     C:\\dl\\u.zip",
                             "  sha256:      abcdef",
                             "  install_dir: C:\\Game",
                             "  exe_path:    C:\\Game\\g.exe",
                             "  version:     2.0",
                             "  filename:    u.zip",
                         }));
  // Searched in lower case, the form in which args holds the signature.
  EXPECT_EQ(log.text().find("deadbeef"), std::string::npos);
}

}  // namespace
}  // namespace bm
