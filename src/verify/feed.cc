/*
 * Writes and reads the signed feed text, with one writer serving both directions. Reading cuts the
 * text at its last signature line, parses the lines above it, runs check_feed over the result,
 * then writes the feed out again and requires the same bytes. verify_feed_file adds the signature
 * check on those bytes and gives out the feed only when it passes. The writer checks nothing
 * itself, so a feed built in code has to go through check_feed first.
 */
#include "verify/feed.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "base/text.h"
#include "verify/signature.h"

namespace bm {

namespace {

constexpr std::size_t kSha256HexSize = 64;

bool is_lower_hex(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
}

// A field of a tab-separated line: no tab, no line break, not empty.
bool is_field(std::string_view text) {
  return !text.empty() && text.find_first_of("\t\n\r") == std::string_view::npos;
}

Status check_entry(const FeedEntry& entry, const std::string& what) {
  // An empty base passes here because the full package has none; check_feed settles which entries
  // must have one.
  if (!entry.base.empty() && !(entry.base.size() == kSha256HexSize && is_lower_hex(entry.base))) {
    return Error{what + ": base is not 64 lower-case hex digits"};
  }
  if (!(entry.sha256.size() == kSha256HexSize && is_lower_hex(entry.sha256))) {
    return Error{what + ": sha256 is not 64 lower-case hex digits"};
  }
  if (!is_field(entry.filename)) return Error{what + ": filename is empty or holds a tab or line"};
  // The colon is refused along with the separators because on Windows it can mark a drive or a
  // named stream.
  if (entry.filename.find_first_of("/\\:") != std::string::npos || entry.filename == "." ||
      entry.filename == "..") {
    return Error{what + ": filename " + entry.filename + " is not a plain file name"};
  }
  // Two digits make one byte, so an odd count cannot be a signature; is_lower_hex already refuses
  // an empty one.
  if (!is_lower_hex(entry.signature_hex) || entry.signature_hex.size() % 2 != 0) {
    return Error{what + ": signature_hex is not lower-case hex"};
  }
  if (!is_feed_relative_path(entry.path)) {
    return Error{what + ": path " + entry.path + " is not relative to the feed"};
  }
  return success();
}

void append_entry(std::string& out, const FeedEntry& entry) {
  if (entry.base.empty()) {
    out += "full\t";
  } else {
    out += "patch\t" + entry.base + "\t";
  }
  out += std::to_string(entry.size) + "\t" + entry.sha256 + "\t" + entry.filename + "\t" +
         entry.signature_hex + "\t" + entry.path + "\n";
}

template <typename T>
bool parse_number(std::string_view text, T& out) {
  // One spelling per number: "0" passes, "007" does not.
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // from_chars stops at the first character it cannot use: "12x" gives 12 with end before the "x",
  // so the second test refuses it. A value too large for T shows up in ec.
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

bool is_feed_relative_path(std::string_view path) {
  if (!is_field(path) || path.front() == '/' || path.back() == '/') return false;
  if (path.find_first_of("\\:") != std::string_view::npos) return false;
  std::size_t at = 0;
  // Checks each part between slashes. For "a//b" the first part is "a", then at is 2, the next
  // slash is also at 2, and the empty part refuses the path. The last part sets at to size + 1,
  // which ends the loop.
  while (at <= path.size()) {
    std::size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view part = path.substr(at, slash - at);
    if (part.empty() || part == "." || part == "..") return false;
    at = slash + 1;
  }
  return true;
}

Status check_feed(const Feed& feed) {
  if (!is_field(feed.version)) return Error{"version is empty or holds a tab or line break"};
  if (feed.expires <= 0) return Error{"expires is not a positive Unix time"};
  if (!(feed.build.size() == kSha256HexSize && is_lower_hex(feed.build))) {
    return Error{"build is not 64 lower-case hex digits"};
  }
  if (!feed.full.base.empty()) return Error{"the full package has a base"};
  Status full = check_entry(feed.full, "full package");
  if (!full.ok()) return full;
  std::set<std::string> bases;
  for (const FeedEntry& patch : feed.patches) {
    if (patch.base.empty()) return Error{"patch " + patch.path + ": no base"};
    Status checked = check_entry(patch, "patch " + patch.path);
    if (!checked.ok()) return checked;
    // insert gives false in second when the base is already in the set, so a client never has to
    // choose between two patches for its build.
    if (!bases.insert(patch.base).second) return Error{"two patches for base " + patch.base};
  }
  return success();
}

std::string feed_signed_text(const Feed& feed) {
  std::string out = std::string(kFeedHeader) + "\n";
  out += "sequence\t" + std::to_string(feed.sequence) + "\n";
  out += "expires\t" + std::to_string(feed.expires) + "\n";
  out += "version\t" + feed.version + "\n";
  out += "build\t" + feed.build + "\n";
  append_entry(out, feed.full);
  for (const FeedEntry& patch : feed.patches) append_entry(out, patch);
  return out;
}

std::string feed_file_text(const Feed& feed, std::string_view signature_hex) {
  return feed_signed_text(feed) + "signature\t" + std::string(signature_hex) + "\n";
}

Result<SignedFeed> parse_feed_file(std::string_view text) {
  const std::string header = std::string(kFeedHeader) + "\n";
  if (text.substr(0, header.size()) != header) {
    return Error{"not a feed: the first line is not \"" + std::string(kFeedHeader) + "\""};
  }
  // The search starts from the end, so everything above the last signature line counts as signed
  // text and must parse as feed lines.
  const std::size_t signature_at = text.rfind("\nsignature\t");
  if (signature_at == std::string_view::npos) return Error{"feed has no signature line"};
  SignedFeed out;
  // The + 1 keeps the line feed that ends the last signed line; the 11 below is the length of
  // "\nsignature\t".
  out.signed_text = std::string(text.substr(0, signature_at + 1));
  std::string_view signature = text.substr(signature_at + 11);
  // At most one final line feed is dropped. A carriage return or a second line feed stays and
  // fails the hex test.
  if (!signature.empty() && signature.back() == '\n') signature.remove_suffix(1);
  if (!is_lower_hex(signature)) return Error{"feed signature line is not lower-case hex"};
  out.signature_hex = std::string(signature);

  Feed& feed = out.feed;
  bool has_full = false;
  std::size_t line_number = 1;
  std::string_view rest = std::string_view(out.signed_text).substr(header.size());
  while (!rest.empty()) {
    ++line_number;
    // A line feed is found each time, because signed_text was cut just after one. Without that,
    // end + 1 would wrap to 0 and the loop would stop advancing.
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
      // A second full line fails the has_full test, matches no other branch and leaves ok false,
      // which refuses the feed.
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
  // Catches what the line parser lets through: a patch line above the full line parses, but the
  // writer puts the full entry first, so the texts differ.
  if (feed_signed_text(feed) != out.signed_text) return Error{"feed is not in canonical form"};
  return out;
}

Result<Feed> verify_feed_file(std::string_view text, std::string_view public_key_pem) {
  Result<SignedFeed> parsed = parse_feed_file(text);
  if (!parsed.ok()) return parsed.error_value();
  // The signature is checked over the same bytes the feed was parsed from, so the fields given out
  // are the signed ones.
  Status signature = verify_text_signature_with_key(public_key_pem, parsed.value().signed_text,
                                                    parsed.value().signature_hex);
  if (!signature.ok()) return with_context("feed ", signature.error_value());
  return std::move(parsed.value().feed);
}

}  // namespace bm
