// The release feed: one signed text file beside the packages that tells a
// game which release is the newest and what to download to reach it (the full
// package, or a patch for the installed build). Written by brackmoss-publish,
// read by the game's update client.
//
// Format 1, UTF-8, LF line ends, fields separated by one tab:
//   brackmoss-feed 1
//   sequence\t{decimal, grows with every feed}
//   expires\t{Unix time in seconds}
//   version\t{the newest release's version}
//   build\t{its build id}
//   full\t{size}\t{sha256}\t{filename}\t{signature_hex}\t{path}
//   patch\t{base id}\t{size}\t{sha256}\t{filename}\t{signature_hex}\t{path}   (zero or more)
//   signature\t{hex}
// The signature (RSASSA-PKCS1-v1_5 / SHA-256 with the release key) covers
// every byte before the "signature" line. The signed text starts with the
// header line, where a manifest's text starts with a version and has
// "windows" as its second line, so neither can pass for the other. `path` is
// relative to the feed's own location ("/" separated; no "..", no root);
// version, filename, sha256 and signature_hex are the entry's four manifest
// fields. A build id is the SHA-256 of the install marker a build ships (the
// "build" line: the newest release's; a patch's base: the build it applies
// to). Anything else (an unknown line, a field out of form, a
// second full entry, two patches for one base) makes the whole feed unusable.
//
// Format 2 has the same lines and signature, and grows without breaking its
// readers:
//   brackmoss-feed 2
//   channel\t{name}          the channel the feed is for ("stable", "beta")
//   sequence, expires, version, build   as in format 1
//   rollout\t{percent}       the share of installations that may take the
//                            release, 0 to 100 with up to two decimals
//   min-version\t{version}   (optional) older versions must update to play
//   critical\tyes            (optional) the update comes before play
//   notes\t{text}            (optional) release notes: a URL or a short text
//   mirror\t{base URL}       (optional, repeated) another folder that holds
//                            the feed's packages, tried in order
//   full, patch              as in format 1
//   signature\t{hex}
// Its signed text starts with its own header line, so a format 2 signature
// never verifies a format 1 text or a manifest, nor one of theirs a format 2
// text. A line of a name the reader does not know is signed like the rest
// and skipped, unless its name begins with "!": such a field changes what
// the feed means, and a reader that does not know it refuses the feed. The
// known lines stand in the order above, each once (patches excepted); unknown
// ones may stand between them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace bm {

inline constexpr char kFeedHeader[] = "brackmoss-feed 1";
inline constexpr char kFeed2Header[] = "brackmoss-feed 2";
// A rollout in hundredths of a percent: every installation.
inline constexpr std::uint32_t kWholeRollout = 10000;
// The longest release notes a feed may carry.
inline constexpr std::size_t kMaxNotesBytes = 1024;
// The most mirrors a feed may name.
inline constexpr std::size_t kMaxFeedMirrors = 16;

struct FeedEntry {
  std::string base;  // empty for the full package
  std::uint64_t size = 0;
  std::string sha256;  // lower-case hex
  std::string filename;
  std::string signature_hex;  // lower-case hex
  std::string path;
  friend bool operator==(const FeedEntry&, const FeedEntry&) = default;
};

struct Feed {
  int format = 1;  // 1 or 2
  // Format 2 only (format 1 cannot hold them):
  std::string channel;
  std::uint32_t rollout = kWholeRollout;  // hundredths of a percent
  std::string min_version;                // "" for none
  bool critical = false;
  std::string notes;  // "" for none
  // Base URLs ("https://host/folder/") of mirrors of the packages.
  std::vector<std::string> mirrors;
  std::uint64_t sequence = 0;
  std::int64_t expires = 0;  // Unix seconds
  std::string version;
  std::string build;  // the newest release's build id
  FeedEntry full;
  std::vector<FeedEntry> patches;
  friend bool operator==(const Feed&, const Feed&) = default;
};

// Refuses a feed that its format cannot hold faithfully, naming the field.
Status check_feed(const Feed& feed);

// The text the signature covers, every line ended by LF. The feed must pass
// check_feed.
std::string feed_signed_text(const Feed& feed);

// The whole feed file: the signed text and the signature line.
std::string feed_file_text(const Feed& feed, std::string_view signature_hex);

struct SignedFeed {
  Feed feed;
  std::string signed_text;
  std::string signature_hex;
  // The lines of unknown optional fields, skipped (format 2).
  std::vector<std::string> skipped;
};

// Parses a feed file of format 1 or 2 without checking its signature. Only
// the canonical text is accepted: the signed text, without the skipped
// lines, must be exactly what feed_signed_text gives for the parsed feed.
Result<SignedFeed> parse_feed_file(std::string_view text);

// Parses a feed file and checks its signature with the public key given as
// PEM text. Errors: the parse error, "feed signature INVALID", or the key's.
Result<Feed> verify_feed_file(std::string_view text, std::string_view public_key_pem);

// Whether `name` may name a channel: 1 to 32 of a-z, 0-9, "-" and "_",
// starting with a letter or digit (it names a record in the state folder).
bool is_channel_name(std::string_view name);

// Whether `url` may be a mirror's base: "http://" or "https://", a host,
// and a path ending in "/", without white space or control characters, at
// most 2048 bytes.
bool is_mirror_base(std::string_view url);

// A rollout as the feed writes it ("25", "2.5", "0.05"), and back; none for
// any other text or a share above 100 %.
std::string rollout_text(std::uint32_t hundredths);
std::optional<std::uint32_t> parse_rollout(std::string_view text);

// Whether `path` may name a file beside or below the feed.
bool is_feed_relative_path(std::string_view path);

}  // namespace bm
