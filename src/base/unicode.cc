/*
 * Converts between UTF-8, UTF-16 and code points, lower-cases text and trims white space, without
 * using the locale. One decoder, decode_utf8, serves validation, lossy decoding and trimming,
 * which advance by the length it reports. Strict conversions give up at the first ill-formed unit,
 * while lossy ones put U+FFFD there and go on. Lower-casing decodes the whole text first, because
 * the form of a sigma depends on its neighbours, and searches included tables that must be sorted
 * by their first code point.
 */
#include "base/unicode.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace bm {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one UTF-8 sequence at `i`. Gives the code point, or none for an
// ill-formed sequence; `len` is how many bytes were consumed (at least 1, and
// for an ill-formed sequence the maximal prefix of a valid one).
std::optional<char32_t> decode_utf8(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  len = 1;
  if (b0 < 0x80) return b0;
  int need = 0;
  char32_t cp = 0;
  // Some lead bytes narrow the range of the second byte: 0xE0 and 0xF0 to shut out overlong forms,
  // 0xED the surrogates, and 0xF4 values above U+10FFFF. Later bytes get the full range back.
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0Fu;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07u;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return std::nullopt;
  }
  for (int k = 0; k < need; ++k) {
    if (i + len >= s.size()) return std::nullopt;
    const auto b = static_cast<unsigned char>(s[i + len]);
    // The offending byte is not counted in len, so the caller decodes it afresh: E2 82 41 gives
    // one U+FFFD and then the letter A.
    if (b < lo || b > hi) return std::nullopt;
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (b & 0x3Fu);
    ++len;
  }
  return cp;
}

std::vector<char32_t> decode_lossy(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 0;
    out.push_back(decode_utf8(s, i, len).value_or(kReplacement));
    i += len;
  }
  return out;
}

// Covers count code points from first on, stride apart, each lowered by adding delta. A run
// {0x100, 3, 1, 2} would raise 0x100, 0x102 and 0x104 by one and leave 0x101 alone. The stride
// must not be 0, as simple_lower divides by it.
struct LowerRun {
  std::uint32_t first;
  std::uint32_t count;
  std::int32_t delta;
  std::uint32_t stride;
};
constexpr LowerRun kLowerRuns[] = {
#include "base/lowercase_table.inc"
};

// Both ends belong to the range. Ranges must be sorted and must not overlap, since in_ranges tests
// only the last one that starts at or before cp.
struct CodeRange {
  char32_t first;
  char32_t last;
};
#include "base/case_props_table.inc"

template <std::size_t N>
bool in_ranges(const CodeRange (&ranges)[N], char32_t cp) {
  const CodeRange* it =
      std::upper_bound(std::begin(ranges), std::end(ranges), cp,
                       [](char32_t c, const CodeRange& r) { return c < r.first; });
  return it != std::begin(ranges) && cp <= (it - 1)->last;
}

char32_t simple_lower(char32_t cp) {
  const LowerRun* it = std::upper_bound(std::begin(kLowerRuns), std::end(kLowerRuns), cp,
                                        [](char32_t c, const LowerRun& r) { return c < r.first; });
  if (it == std::begin(kLowerRuns)) return cp;
  const LowerRun& r = *(it - 1);
  const std::uint32_t off = static_cast<std::uint32_t>(cp) - r.first;
  if (off % r.stride != 0 || off / r.stride >= r.count) return cp;
  return static_cast<char32_t>(static_cast<std::int64_t>(cp) + r.delta);
}

// Final sigma: a capital sigma preceded by a cased letter and not followed by
// one, case-ignorable characters skipped on both sides.
bool is_final_sigma(const std::vector<char32_t>& cps, std::size_t i) {
  std::size_t j = i;
  bool cased_before = false;
  while (j > 0) {
    --j;
    // Tested before kCased, so a character in both tables is skipped and does not decide.
    if (in_ranges(kCaseIgnorable, cps[j])) continue;
    cased_before = in_ranges(kCased, cps[j]);
    break;
  }
  if (!cased_before) return false;
  for (std::size_t k = i + 1; k < cps.size(); ++k) {
    if (in_ranges(kCaseIgnorable, cps[k])) continue;
    return !in_ranges(kCased, cps[k]);
  }
  // Only case-ignorable characters, or nothing, follow: the sigma ends its word.
  return true;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 0;
    if (!decode_utf8(s, i, len)) return false;
    i += len;
  }
  return true;
}

// The caller must pass a scalar value; a surrogate would come out as three bytes that
// is_valid_utf8 rejects. U+20AC gives E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string utf8_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  for (char32_t cp : decode_lossy(bytes)) append_utf8(out, cp);
  return out;
}

namespace {
std::optional<std::string> utf16_convert(std::u16string_view s, bool lossy) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
        s[i + 1] <= 0xDFFF) {
      // For D83D DE00 this is 0x10000 + 0xF400 + 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char32_t>(s[i + 1]) - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      // A surrogate without its partner, either half.
      if (!lossy) return std::nullopt;
      c = kReplacement;
    }
    append_utf8(out, c);
  }
  return out;
}
}  // namespace

std::optional<std::string> utf16_to_utf8(std::u16string_view s) { return utf16_convert(s, false); }

// The dereference holds because utf16_convert gives none only when lossy is false.
std::string utf16_to_display_text(std::u16string_view s) { return *utf16_convert(s, true); }

std::u16string utf8_to_utf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (char32_t cp : decode_lossy(s)) {
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      // decode_lossy yields no surrogates, so this unit cannot be taken for half of a pair.
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

std::string to_lower_unicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Hexadecimal text is ASCII: keep that path cheap and exact.
  bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return (c & 0x80) == 0; });
  if (ascii) {
    for (char c : s) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    return out;
  }
  std::vector<char32_t> cps = decode_lossy(s);
  for (std::size_t i = 0; i < cps.size(); ++i) {
    const char32_t cp = cps[i];
    // Handled here because a LowerRun maps one code point to one, not to two.
    if (cp == 0x130) {  // capital I with dot above: i + combining dot above
      append_utf8(out, 0x69);
      append_utf8(out, 0x307);
    } else if (cp == 0x3A3) {
      append_utf8(out, is_final_sigma(cps, i) ? 0x3C2 : 0x3C3);
    } else {
      append_utf8(out, simple_lower(cp));
    }
  }
  return out;
}

bool is_unicode_white_space(char32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// The result is a view into s. An ill-formed sequence counts as text and stops the trimming on its
// side.
std::string_view trim_unicode_white_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t len = 0;
    std::optional<char32_t> cp = decode_utf8(s, begin, len);
    if (!cp || !is_unicode_white_space(*cp)) break;
    begin += len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t len = 0;
    std::optional<char32_t> cp = decode_utf8(s, start, len);
    // The sequence must reach exactly to end. After "a", a space and a stray byte 0x80, the space
    // decodes with length 1 but begins 2 bytes before end, so both stay.
    if (!cp || start + len != end || !is_unicode_white_space(*cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

}  // namespace bm
