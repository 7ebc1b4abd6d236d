// Text conversions the updater needs on every target: UTF-8 checks,
// UTF-8 <-> UTF-16, the Unicode lower-case mapping and White_Space trimming.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace bm {

bool is_valid_utf8(std::string_view s);

// Replaces each ill-formed sequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Strict UTF-16 -> UTF-8: none when the text holds an unpaired surrogate.
std::optional<std::string> utf16_to_utf8(std::u16string_view s);
// Lossy: each unpaired surrogate becomes U+FFFD. For display only.
std::string utf16_to_display_text(std::u16string_view s);
// The input must be valid UTF-8; ill-formed bytes become U+FFFD.
std::u16string utf8_to_utf16(std::string_view s);

// Appends the UTF-8 encoding of one code point.
void append_utf8(std::string& out, char32_t cp);

// The full Unicode lower-case mapping of a UTF-8 text (U+0130 becomes two code
// points; a final capital sigma becomes U+03C2). ASCII maps A-Z to a-z only.
// Ill-formed input bytes become U+FFFD.
std::string to_lower_unicode(std::string_view s);

// The Unicode White_Space property.
bool is_unicode_white_space(char32_t cp);

// `s` without leading and trailing White_Space characters. `s` must be valid
// UTF-8.
std::string_view trim_unicode_white_space(std::string_view s);

}  // namespace bm
