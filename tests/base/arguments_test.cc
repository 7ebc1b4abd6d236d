/*
 * Checks how a command line is cut into elements and turned into UTF-8 text. The splitting cases
 * give UTF-16 lines straight to split_command_line and expect the image path as element 0. The
 * other tests go through the two arguments_from functions, which return a Result and refuse text
 * that is not well formed.
 */
#include "base/arguments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/unicode.h"

namespace bm {
namespace {

// Converts the elements so that they compare with plain UTF-8 literals. The dereference needs
// well-formed UTF-16, which the cases below keep to.
std::vector<std::string> split(const std::u16string& line) {
  std::vector<std::string> out;
  for (const std::u16string& e : split_command_line(line)) out.push_back(*utf16_to_utf8(e));
  return out;
}

TEST(Arguments, Splitting) {
  using V = std::vector<std::string>;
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

// With no text to split, the second argument supplies element 0.
TEST(Arguments, EmptyLineGivesOnlyTheImagePath) {
  Result<std::vector<std::string>> e = arguments_from_command_line(u"", "C:\\x\\up.exe");
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e.value(), std::vector<std::string>{"C:\\x\\up.exe"});
}

TEST(Arguments, IllFormedElementsAreRefused) {
  std::u16string line = u"p a ";
  // A low surrogate with no high one before it has no UTF-8 form. Counting from p as 0 it stands
  // in element 2, the number in the message.
  line += static_cast<char16_t>(0xDC00);
  Result<std::vector<std::string>> wide = arguments_from_command_line(line, std::nullopt);
  ASSERT_FALSE(wide.ok());
  EXPECT_EQ(wide.error(), "command line argument 2 is not well-formed UTF-16; refusing");

  // The byte FF occurs in no valid UTF-8 text.
  Result<std::vector<std::string>> e = arguments_from_argv({"p", "a", "b\xFF"});
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error(), "command line argument 2 is not valid UTF-8; refusing");
}

}  // namespace
}  // namespace bm
