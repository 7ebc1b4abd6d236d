// The release feed comes from the studio's server, a mirror or anyone on the
// path to them. Its signature is checked over the text the parser splits off,
// so the parser meets every byte before any key does. A feed that parses must
// be one the publisher could have written, and read back as the same feed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "verify/feed.h"

namespace {

bool plain_name(const std::string& name) {
  return !name.empty() && name.find_first_of("/\\:\t\n\r") == std::string::npos && name != "." &&
         name != "..";
}

void check_entry(const bm::FeedEntry& e) {
  if (!bm::is_feed_relative_path(e.path) || !plain_name(e.filename)) __builtin_trap();
  if (e.sha256.size() != 64 || e.signature_hex.empty()) __builtin_trap();
}

bool known_field(const std::string& name) {
  for (const char* known :
       {"channel", "sequence", "expires", "version", "build", "rollout", "min-version", "critical",
        "notes", "mirror", "full", "patch", "signature"}) {
    if (name == known) return true;
  }
  return false;
}

// The text without one line for each of `lines`.
std::string without(std::string_view text, std::multiset<std::string> lines) {
  std::string out;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string line(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    const auto at = lines.find(line);
    if (at != lines.end()) {
      lines.erase(at);
      continue;
    }
    out += line + "\n";
  }
  return out;
}

void check(std::string_view text) {
  const bm::Result<bm::SignedFeed> parsed = bm::parse_feed_file(text);
  if (!parsed.ok()) return;
  const bm::SignedFeed& signed_feed = parsed.value();
  const bm::Feed& feed = signed_feed.feed;
  if (!bm::check_feed(feed).ok()) __builtin_trap();
  // The client downloads from these paths below the feed's folder.
  if (!feed.full.base.empty()) __builtin_trap();
  check_entry(feed.full);
  std::set<std::string> bases;
  for (const bm::FeedEntry& patch : feed.patches) {
    check_entry(patch);
    if (patch.base.size() != 64 || !bases.insert(patch.base).second) __builtin_trap();
  }
  if (feed.format == 1 && !signed_feed.skipped.empty()) __builtin_trap();
  if (feed.rollout > bm::kWholeRollout || feed.notes.size() > bm::kMaxNotesBytes) __builtin_trap();
  if (feed.format == 2 && !bm::is_channel_name(feed.channel)) __builtin_trap();
  // The client fetches packages from these.
  if (feed.mirrors.size() > bm::kMaxFeedMirrors) __builtin_trap();
  for (const std::string& mirror : feed.mirrors) {
    if (!bm::is_mirror_base(mirror)) __builtin_trap();
  }
  // A skipped line is of an optional field this reader does not know.
  std::multiset<std::string> skipped;
  for (const std::string& line : signed_feed.skipped) {
    const std::string name = line.substr(0, line.find('\t'));
    if (name.empty() || name[0] == '!' || line.find_first_of("\n\r") != std::string::npos ||
        known_field(name)) {
      __builtin_trap();
    }
    skipped.insert(line);
  }
  // One spelling: what the signature covers, less the skipped lines, is what
  // the writer makes of the parsed feed, so no two texts carry the same
  // signature to different feeds.
  if (without(signed_feed.signed_text, skipped) != bm::feed_signed_text(feed)) __builtin_trap();
  if (!skipped.empty()) return;
  const std::string written = bm::feed_file_text(feed, signed_feed.signature_hex);
  if (text != written && std::string(text) + "\n" != written) __builtin_trap();
  const bm::Result<bm::SignedFeed> again = bm::parse_feed_file(written);
  if (!again.ok() || !(again.value().feed == feed) ||
      again.value().signature_hex != signed_feed.signature_hex) {
    __builtin_trap();
  }
}

// The input with its entry lines (from the sixth line to the signature) in
// reverse order: a mutation hardly ever moves whole lines, and without this
// an entry out of its place would hardly be reached.
std::string with_entries_reversed(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end == std::string_view::npos ? text.size() : end + 1));
    text.remove_prefix(lines.back().size());
  }
  if (lines.size() > 7) std::reverse(lines.begin() + 5, lines.end() - 1);
  std::string out;
  for (const std::string_view line : lines) out += line;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check(text);
  check(with_entries_reversed(text));
  return 0;
}
