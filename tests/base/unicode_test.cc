/*
 * Checks the conversions between UTF-8 and UTF-16, lower-casing and trimming, with non-ASCII text
 * spelled as bytes. Strict functions reject ill-formed input, while the lossy and display ones put
 * U+FFFD (EF BF BD) in its place.
 */
#include "base/unicode.h"

#include <gtest/gtest.h>

namespace bm {
namespace {

// The byte length may change: İ grows from 2 bytes to 3 and the Kelvin sign shrinks from 3 to 1.
// The form of a lowered sigma depends on the letters around it.
TEST(Unicode, LowerCase) {
  const struct {
    const char* in;
    const char* out;
  } kCases[] = {
      {"ABCDEF0123abcdef", "abcdef0123abcdef"},
      {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},  // ÉTÉ -> été
      {"\xC4\xB0", "i\xCC\x87"},                   // İ -> i + dot above
      {"\xCE\x9F\xCE\xA3", "\xCE\xBF\xCF\x82"},    // ΟΣ -> ος (final)
      {"\xCE\xA3\xCE\x9F", "\xCF\x83\xCE\xBF"},    // ΣΟ -> σο
      {"\xCE\xA3", "\xCF\x83"},                    // lone Σ -> σ
      {"\xD0\x96", "\xD0\xB6"},                    // Ж -> ж
      {"\xE2\x84\xAA", "k"},                       // Kelvin sign
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},    // Deseret
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(to_lower_unicode(c.in), c.out);
  }
}

TEST(Unicode, Utf8Validity) {
  EXPECT_TRUE(is_valid_utf8("plain \xC3\xA9 \xF0\x9F\x8E\xAE"));
  // A lead byte whose continuation byte is missing.
  EXPECT_FALSE(is_valid_utf8("\xC3"));
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // encoded surrogate
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));      // overlong
  // Decodes to 0x110000, one past the last code point.
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));
  // The literal is split because b is a hex digit and would join the \xFF escape.
  EXPECT_EQ(utf8_lossy("a\xFF"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
}

TEST(Unicode, Utf16) {
  EXPECT_EQ(utf16_to_utf8(u"\u00e9\U0001F3AE"), "\xC3\xA9\xF0\x9F\x8E\xAE");
  // A high surrogate needs a low one after it, and b is none.
  const std::u16string lone = {u'a', static_cast<char16_t>(0xD800), u'b'};
  EXPECT_EQ(utf16_to_utf8(lone), std::nullopt);
  EXPECT_EQ(utf16_to_display_text(lone),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(utf8_to_utf16("\xF0\x9F\x8E\xAE"), u"\U0001F3AE");
}

TEST(Unicode, TrimWhiteSpace) {
  // U+00A0 and U+3000 count as white space; the space between x and y stays.
  EXPECT_EQ(trim_unicode_white_space(" \t\xC2\xA0x y\r\xE3\x80\x80"), "x y");
  EXPECT_EQ(trim_unicode_white_space("\xE2\x80\x8B"
                                     "x"),
            "\xE2\x80\x8B"
            "x");  // ZWSP is not
  EXPECT_EQ(trim_unicode_white_space("  "), "");
}

}  // namespace
}  // namespace bm
