/*
 * Reads, checks and writes the signed update feed, a tab-separated text in one of two formats.
 * parse_feed_file cuts off the signature line, fills a Feed from the lines before it and runs
 * check_feed. It then writes the Feed again with feed_signed_text and compares that with what was
 * read, so the lines it knows have one accepted spelling and order. verify_feed_file parses first,
 * checks the signature over the text as received, and gives out the Feed only when both succeed. A
 * change to how a line is written therefore needs the same change in the parser.
 */
#include "verify/feed.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "base/text.h"
#include "base/unicode.h"
#include "verify/signature.h"

namespace bm {

namespace {

constexpr std::size_t kSha256HexSize = 64;

// Empty text is refused here, which is why a signature with no digits fails in both the entries
// and the signature line.
bool is_lower_hex(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
}

// A field of a tab-separated line: no tab, no line break, not empty.
bool is_field(std::string_view text) {
  return !text.empty() && text.find_first_of("\t\n\r") == std::string_view::npos;
}

// An empty base passes, because the full package has none; check_feed decides for each entry
// whether a base is forbidden or required.
Status check_entry(const FeedEntry& entry, const std::string& what) {
  if (!entry.base.empty() && !(entry.base.size() == kSha256HexSize && is_lower_hex(entry.base))) {
    return Error{what + ": base is not 64 lower-case hex digits"};
  }
  if (!(entry.sha256.size() == kSha256HexSize && is_lower_hex(entry.sha256))) {
    return Error{what + ": sha256 is not 64 lower-case hex digits"};
  }
  if (!is_field(entry.filename)) return Error{what + ": filename is empty or holds a tab or line"};
  // The name must stay a single path component. The colon is barred along with the separators
  // because Windows gives it a meaning in paths, as in a drive prefix.
  if (entry.filename.find_first_of("/\\:") != std::string::npos || entry.filename == "." ||
      entry.filename == "..") {
    return Error{what + ": filename " + entry.filename + " is not a plain file name"};
  }
  // Two hex digits make one byte, so an odd count cannot be a whole signature.
  if (!is_lower_hex(entry.signature_hex) || entry.signature_hex.size() % 2 != 0) {
    return Error{what + ": signature_hex is not lower-case hex"};
  }
  if (!is_feed_relative_path(entry.path)) {
    return Error{what + ": path " + entry.path + " is not relative to the feed"};
  }
  return success();
}

void append_entry(std::string& out, const FeedEntry& entry) {
  // An empty base is what marks the full package. The field order here must match the indexes the
  // parsers use: six fields in a full line, seven in a patch line, where the base pushes the rest
  // along by one.
  if (entry.base.empty()) {
    out += "full\t";
  } else {
    out += "patch\t" + entry.base + "\t";
  }
  out += std::to_string(entry.size) + "\t" + entry.sha256 + "\t" + entry.filename + "\t" +
         entry.signature_hex + "\t" + entry.path + "\n";
}

// The name of a format 2 field: a-z, 0-9 and "-", after a "!" for one a
// reader must know.
bool is_field_name(std::string_view name) {
  // One mark at most is removed, so "!" alone is left empty and "!!x" still starts with a
  // character outside the set; both are refused.
  if (!name.empty() && name.front() == '!') name.remove_prefix(1);
  return !name.empty() && name.front() != '-' && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

template <typename T>
bool parse_number(std::string_view text, T& out) {
  // A number has one spelling: "0" is accepted, "007" is not. The end test below refuses "12x",
  // where from_chars stops after 12, and a value too large for T comes back as an error code.
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

bool is_feed_relative_path(std::string_view path) {
  // is_field comes first because it refuses empty text, on which front() and back() would be
  // undefined.
  if (!is_field(path) || path.front() == '/' || path.back() == '/') return false;
  if (path.find_first_of("\\:") != std::string_view::npos) return false;
  std::size_t at = 0;
  // Each pass takes the part up to the next slash. "a/../b" gives "a" and then "..", which fails;
  // "a//b" fails at its empty middle part. After the last part `at` is one past the size, which
  // ends the loop.
  while (at <= path.size()) {
    std::size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view part = path.substr(at, slash - at);
    if (part.empty() || part == "." || part == "..") return false;
    at = slash + 1;
  }
  return true;
}

namespace {

void known_line(std::string& known, std::string_view line) {
  known.append(line);
  known.push_back('\n');
}

Status check_format2_fields(const Feed& feed) {
  // The format 1 text has no lines for these fields, so feed_signed_text would leave them out
  // without a word. A Feed that sets one is refused instead.
  if (feed.format == 1) {
    if (!feed.channel.empty()) return Error{"format 1 cannot hold a channel"};
    if (feed.rollout != kWholeRollout) return Error{"format 1 cannot hold a rollout"};
    if (!feed.min_version.empty()) return Error{"format 1 cannot hold a minimum version"};
    if (feed.critical) return Error{"format 1 cannot hold the critical flag"};
    if (!feed.notes.empty()) return Error{"format 1 cannot hold release notes"};
    if (!feed.mirrors.empty()) return Error{"format 1 cannot hold mirrors"};
    return success();
  }
  if (feed.format != 2) return Error{"format " + std::to_string(feed.format) + " is not known"};
  // The channel must be present in format 2, while an empty min_version or notes means that the
  // line is absent.
  if (!is_channel_name(feed.channel)) {
    return Error{"channel " + feed.channel + " is not 1 to 32 of a-z, 0-9, - and _"};
  }
  if (feed.rollout > kWholeRollout) return Error{"rollout is above 100 %"};
  if (!feed.min_version.empty() && !is_field(feed.min_version)) {
    return Error{"min-version holds a tab or line break"};
  }
  if (!feed.notes.empty()) {
    if (!is_field(feed.notes) || !is_valid_utf8(feed.notes)) {
      return Error{"notes hold a tab, a line break or bytes that are not UTF-8"};
    }
    if (feed.notes.size() > kMaxNotesBytes) {
      return Error{"notes are " + std::to_string(feed.notes.size()) + " bytes, more than " +
                   std::to_string(kMaxNotesBytes)};
    }
  }
  if (feed.mirrors.size() > kMaxFeedMirrors) {
    return Error{"more than " + std::to_string(kMaxFeedMirrors) + " mirrors"};
  }
  for (const std::string& mirror : feed.mirrors) {
    if (!is_mirror_base(mirror)) {
      return Error{"mirror " + mirror.substr(0, 80) +
                   " is not an http or https base URL ending in /"};
    }
  }
  return success();
}

}  // namespace

bool is_mirror_base(std::string_view url) {
  std::size_t host = 0;
  if (url.substr(0, 8) == "https://") {
    host = 8;
  } else if (url.substr(0, 7) == "http://") {
    host = 7;
  } else {
    return false;
  }
  return url.size() <= 2048 && url.size() > host && url[host] != '/' && url.back() == '/' &&
         std::none_of(url.begin(), url.end(), [](char c) {
           // Where char is signed, bytes from 0x80 up are negative and would count as below 0x20;
           // the cast keeps them apart from the control characters.
           const auto byte = static_cast<unsigned char>(c);
           return byte <= 0x20 || byte == 0x7f;
         });
}

bool is_channel_name(std::string_view name) {
  const auto plain = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  // The first character must be a letter or digit; "-" and "_" may only follow it.
  return !name.empty() && name.size() <= 32 && plain(name.front()) &&
         std::all_of(name.begin(), name.end(),
                     [&](char c) { return plain(c) || c == '-' || c == '_'; });
}

std::string rollout_text(std::uint32_t hundredths) {
  // The value counts hundredths of a percent: 1250 gives "12.5" with the last zero dropped, 1205
  // gives "12.05", and 1200 gives "12" without a point.
  std::string out = std::to_string(hundredths / 100);
  const std::uint32_t fraction = hundredths % 100;
  if (fraction == 0) return out;
  out += "." + std::string(1, static_cast<char>('0' + fraction / 10));
  if (fraction % 10 != 0) out.push_back(static_cast<char>('0' + fraction % 10));
  return out;
}

std::optional<std::uint32_t> parse_rollout(std::string_view text) {
  const std::size_t point = text.find('.');
  std::uint32_t whole = 0;
  // Without a point, substr takes the whole text. The limit on the whole part also keeps the
  // multiplication by 100 from overflowing.
  if (!parse_number(text.substr(0, point), whole) || whole > 100) return std::nullopt;
  std::uint32_t out = whole * 100;
  if (point != std::string_view::npos) {
    const std::string_view fraction = text.substr(point + 1);
    if (fraction.empty() || fraction.size() > 2) return std::nullopt;
    // The first decimal is worth 10 and the second 1: "12.5" is 1200 + 50 and "12.05" is 1200 + 0
    // + 5. "12.50" also gives 1250 here, but is written back as "12.5", so the comparison in
    // parse_feed_file refuses it.
    std::uint32_t scale = 10;
    for (char c : fraction) {
      if (c < '0' || c > '9') return std::nullopt;
      out += static_cast<std::uint32_t>(c - '0') * scale;
      scale /= 10;
    }
  }
  // A whole part of 100 passes the test above with a fraction still to come: "100.5" adds up to
  // 10050 and is stopped here.
  if (out > kWholeRollout) return std::nullopt;
  return out;
}

Status check_feed(const Feed& feed) {
  Status format = check_format2_fields(feed);
  if (!format.ok()) return format;
  if (!is_field(feed.version)) return Error{"version is empty or holds a tab or line break"};
  if (feed.expires <= 0) return Error{"expires is not a positive Unix time"};
  if (!(feed.build.size() == kSha256HexSize && is_lower_hex(feed.build))) {
    return Error{"build is not 64 lower-case hex digits"};
  }
  // append_entry tells the two kinds apart by the base alone: a full package with a base would be
  // written as a patch line, and a patch without one as a full line. Both are refused before that
  // can happen.
  if (!feed.full.base.empty()) return Error{"the full package has a base"};
  Status full = check_entry(feed.full, "full package");
  if (!full.ok()) return full;
  std::set<std::string> bases;
  for (const FeedEntry& patch : feed.patches) {
    if (patch.base.empty()) return Error{"patch " + patch.path + ": no base"};
    Status checked = check_entry(patch, "patch " + patch.path);
    if (!checked.ok()) return checked;
    // insert reports false for a base already in the set, so one installed build never has two
    // patches to choose from.
    if (!bases.insert(patch.base).second) return Error{"two patches for base " + patch.base};
  }
  return success();
}

// The signature covers exactly these bytes, so order, spelling and the final line break all count.
// Optional lines appear only when their field is set, but the rollout is written even when it is
// the whole.
std::string feed_signed_text(const Feed& feed) {
  const bool two = feed.format == 2;
  std::string out = std::string(two ? kFeed2Header : kFeedHeader) + "\n";
  if (two) out += "channel\t" + feed.channel + "\n";
  out += "sequence\t" + std::to_string(feed.sequence) + "\n";
  out += "expires\t" + std::to_string(feed.expires) + "\n";
  out += "version\t" + feed.version + "\n";
  out += "build\t" + feed.build + "\n";
  if (two) {
    out += "rollout\t" + rollout_text(feed.rollout) + "\n";
    if (!feed.min_version.empty()) out += "min-version\t" + feed.min_version + "\n";
    if (feed.critical) out += "critical\tyes\n";
    if (!feed.notes.empty()) out += "notes\t" + feed.notes + "\n";
    for (const std::string& mirror : feed.mirrors) out += "mirror\t" + mirror + "\n";
  }
  append_entry(out, feed.full);
  for (const FeedEntry& patch : feed.patches) append_entry(out, patch);
  return out;
}

// The signature line follows the signed text and is no part of it; parse_feed_file cuts at the
// same place.
std::string feed_file_text(const Feed& feed, std::string_view signature_hex) {
  return feed_signed_text(feed) + "signature\t" + std::string(signature_hex) + "\n";
}

namespace {

// The lines of format 2 after the header: the known ones into the feed, the
// unknown optional ones into `out.skipped`.
Status parse_format2_lines(SignedFeed& out, std::string_view rest, std::string& known) {
  Feed& feed = out.feed;
  feed.format = 2;
  bool has_full = false;
  // Holds the names that may occur once, and afterwards shows which required lines were present.
  std::set<std::string, std::less<>> seen;
  std::size_t line_number = 1;
  while (!rest.empty()) {
    ++line_number;
    // The signed text ends in a line break, so one is found for each line. The loop depends on it:
    // with npos, end + 1 would wrap to 0 and nothing would be removed from `rest`.
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    const std::vector<std::string_view> f = split_tabs(line);
    const std::string where = "feed line " + std::to_string(line_number) + ": ";
    const std::string_view name = f[0];
    // This holds for unknown lines too: a name without a value, an empty field or a carriage
    // return refuses the feed before the name is looked at.
    const bool well_formed =
        f.size() >= 2 && line.find('\r') == std::string_view::npos &&
        std::none_of(f.begin(), f.end(), [](std::string_view field) { return field.empty(); });
    if (!well_formed) return Error{where + "malformed: " + std::string(line.substr(0, 80))};
    // The test of the two repeatable names comes first, so they never enter `seen`. For another
    // name the insert fails the second time, which makes a repeated known line malformed.
    const bool once = name != "patch" && name != "mirror" && seen.insert(std::string(name)).second;
    bool ok = false;
    bool is_known = true;
    if (name == "channel") {
      ok = once && f.size() == 2;
      if (ok) feed.channel = std::string(f[1]);
    } else if (name == "sequence") {
      ok = once && f.size() == 2 && parse_number(f[1], feed.sequence);
    } else if (name == "expires") {
      ok = once && f.size() == 2 && parse_number(f[1], feed.expires);
    } else if (name == "version") {
      ok = once && f.size() == 2;
      if (ok) feed.version = std::string(f[1]);
    } else if (name == "build") {
      ok = once && f.size() == 2 && f[1].size() == kSha256HexSize;
      if (ok) feed.build = std::string(f[1]);
    } else if (name == "rollout") {
      const std::optional<std::uint32_t> rollout = parse_rollout(f.size() == 2 ? f[1] : "");
      // A wrong number of fields is handed on as empty text, which parse_rollout refuses.
      ok = once && rollout.has_value();
      if (ok) feed.rollout = *rollout;
    } else if (name == "min-version") {
      ok = once && f.size() == 2;
      if (ok) feed.min_version = std::string(f[1]);
    } else if (name == "critical") {
      // Only "yes" is accepted; a feed that is not critical has no such line at all.
      ok = once && f.size() == 2 && f[1] == "yes";
      feed.critical = ok;
    } else if (name == "notes") {
      ok = once && f.size() == 2;
      if (ok) feed.notes = std::string(f[1]);
    } else if (name == "mirror") {
      // The count is tested before the append, so the list stops growing at the limit.
      ok = f.size() == 2 && feed.mirrors.size() < kMaxFeedMirrors;
      if (ok) feed.mirrors.emplace_back(f[1]);
    } else if (name == "full") {
      ok = once && f.size() == 6 && parse_number(f[1], feed.full.size);
      has_full = ok;
      if (ok) {
        feed.full.sha256 = f[2];
        feed.full.filename = f[3];
        feed.full.signature_hex = f[4];
        feed.full.path = f[5];
      }
    } else if (name == "patch") {
      // The field count must be settled before f[1] to f[6] are read. A patch with a bad size is
      // still appended, but the error below makes parse_feed_file drop the whole result.
      ok = f.size() == 7;
      if (ok) {
        FeedEntry patch{std::string(f[1]), 0,
                        std::string(f[3]), std::string(f[4]),
                        std::string(f[5]), std::string(f[6])};
        ok = patch.base.size() == kSha256HexSize && parse_number(f[2], patch.size);
        feed.patches.push_back(std::move(patch));
      }
    } else if (!is_field_name(name) || name == "signature") {
      return Error{where + "malformed: " + std::string(line.substr(0, 80))};
    } else if (name.front() == '!') {
      return Error{where + "the feed needs " + std::string(name) +
                   ", which this reader does not know; refusing"};
    } else {
      // Such a line is kept for the caller but left out of `known`; otherwise the canonical
      // comparison would fail on each line this reader cannot write back.
      is_known = false;
      ok = true;
      out.skipped.emplace_back(line);
    }
    if (!ok) return Error{where + "malformed: " + std::string(line.substr(0, 80))};
    if (is_known) known_line(known, line);
  }
  for (const char* required : {"channel", "sequence", "expires", "version", "build", "rollout"}) {
    if (seen.count(required) == 0) return Error{"feed has no " + std::string(required) + " line"};
  }
  if (!has_full) return Error{"feed names no full package"};
  return success();
}

}  // namespace

Result<SignedFeed> parse_feed_file(std::string_view text) {
  const std::string header = std::string(kFeedHeader) + "\n";
  const std::string header2 = std::string(kFeed2Header) + "\n";
  // The line break is part of the comparison, so a first line that merely begins with a header
  // does not match.
  const bool two = text.substr(0, header2.size()) == header2;
  if (!two && text.substr(0, header.size()) != header) {
    return Error{"not a feed: the first line is not \"" + std::string(kFeedHeader) + "\" or \"" +
                 std::string(kFeed2Header) + "\""};
  }
  // The last match is taken. Its leading line break stays with the signed text, hence the + 1
  // below, and the 11 skipped characters are the line break, "signature" and the tab.
  const std::size_t signature_at = text.rfind("\nsignature\t");
  if (signature_at == std::string_view::npos) return Error{"feed has no signature line"};
  SignedFeed out;
  out.signed_text = std::string(text.substr(0, signature_at + 1));
  std::string_view signature = text.substr(signature_at + 11);
  // One final line break may be present or absent. Anything more after the digits, even a second
  // line break, fails the hex test.
  if (!signature.empty() && signature.back() == '\n') signature.remove_suffix(1);
  if (!is_lower_hex(signature)) return Error{"feed signature line is not lower-case hex"};
  out.signature_hex = std::string(signature);

  Feed& feed = out.feed;
  if (two) {
    // Starts with the header so that it can be compared with the whole of feed_signed_text.
    std::string known = header2;
    // The lines are views into out.signed_text, which must stay unchanged while they are parsed.
    Status lines =
        parse_format2_lines(out, std::string_view(out.signed_text).substr(header2.size()), known);
    if (!lines.ok()) return lines.error_value();
    Status checked = check_feed(feed);
    if (!checked.ok()) return with_context("feed: ", checked.error_value());
    // The parser takes known lines in varying order, and this comparison settles it: a version
    // line before the sequence line, for example, is refused.
    if (feed_signed_text(feed) != known) return Error{"feed is not in canonical form"};
    return out;
  }
  bool has_full = false;
  std::size_t line_number = 1;
  std::string_view rest = std::string_view(out.signed_text).substr(header.size());
  while (!rest.empty()) {
    ++line_number;
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    const std::vector<std::string_view> f = split_tabs(line);
    const std::string where = "feed line " + std::to_string(line_number) + ": ";
    bool ok = false;
    if (line_number == 2) {
      ok = f.size() == 2 && f[0] == "sequence" && parse_number(f[1], feed.sequence);
    } else if (line_number == 3) {
      ok = f.size() == 2 && f[0] == "expires" && parse_number(f[1], feed.expires);
    } else if (line_number == 4) {
      ok = f.size() == 2 && f[0] == "version";
      if (ok) feed.version = std::string(f[1]);
    } else if (line_number == 5) {
      ok = f.size() == 2 && f[0] == "build" && f[1].size() == kSha256HexSize;
      if (ok) feed.build = std::string(f[1]);
    } else if (f[0] == "full" && f.size() == 6 && !has_full) {
      has_full = true;
      ok = parse_number(f[1], feed.full.size);
      feed.full.sha256 = f[2];
      feed.full.filename = f[3];
      feed.full.signature_hex = f[4];
      feed.full.path = f[5];
    } else if (f[0] == "patch" && f.size() == 7) {
      FeedEntry patch{std::string(f[1]), 0, std::string(f[3]), std::string(f[4]), std::string(f[5]),
                      std::string(f[6])};
      ok = patch.base.size() == kSha256HexSize && parse_number(f[2], patch.size);
      feed.patches.push_back(std::move(patch));
    }
    if (!ok) return Error{where + "malformed: " + std::string(line.substr(0, 80))};
  }
  if (!has_full) return Error{"feed names no full package"};
  Status checked = check_feed(feed);
  if (!checked.ok()) return with_context("feed: ", checked.error_value());
  // Format 1 has no lines that may be skipped, so the whole signed text must come back byte for
  // byte.
  if (feed_signed_text(feed) != out.signed_text) return Error{"feed is not in canonical form"};
  return out;
}

Result<Feed> verify_feed_file(std::string_view text, std::string_view public_key_pem) {
  Result<SignedFeed> parsed = parse_feed_file(text);
  if (!parsed.ok()) return parsed.error_value();
  // The check runs over the received text, not a rewritten one, so skipped format 2 lines are
  // covered by the signature as well.
  Status signature = verify_text_signature_with_key(public_key_pem, parsed.value().signed_text,
                                                    parsed.value().signature_hex);
  if (!signature.ok()) return with_context("feed ", signature.error_value());
  return std::move(parsed.value().feed);
}

}  // namespace bm
